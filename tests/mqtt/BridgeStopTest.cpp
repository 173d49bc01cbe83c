// How plonder-mqtt ends on SIGTERM, SIGINT and SIGHUP from every state it can be in: the press in
// progress finishes and releases its lines, nothing else is waited for, offline is said when the
// broker can hear it, and the status is 0.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "tests/mqtt/BridgeFixture.h"
#include "tests/support/Loopback.h"

namespace mqtttest {
namespace {

// What "at once" allows on a loaded machine under a sanitizer, well below what a connect (10 s),
// a request (2.5 s) or a blocked broker connect (minutes) would take.
constexpr milliseconds STOP_BOUND{2000};

class BridgeStopTest : public BridgeTest {
protected:
    // Sends Signal, then Again (when given) After later; the status, or nothing when the bridge
    // has not ended within Bound of the first signal.
    std::optional<int> SignalAndTime(int Signal, milliseconds Bound, int Again = 0, milliseconds After = 200ms)
    {
        const auto Start = Clock::now();
        kill(Bridge->Id(), Signal);
        if (Again != 0) {
            std::this_thread::sleep_for(After);
            kill(Bridge->Id(), Again);
        }
        const std::optional<int> Status = Bridge->WaitExit(Bound - std::chrono::duration_cast<milliseconds>(
                                                                         Clock::now() - Start));
        Elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - Start);
        return Status;
    }

    // The availability a newcomer reads: retained, and what the bridge said last.
    void ExpectOfflineRetained()
    {
        auto Late = Subscribe({AVAILABILITY});
        const auto Kept = Late->Next(5s);
        ASSERT_TRUE(Kept) << "nothing retained on " << AVAILABILITY;
        EXPECT_EQ(Kept->Payload, "offline");
        EXPECT_TRUE(Kept->Retained);
    }

    // Signal (then Again) and the bridge's end within STOP_BOUND, status 0; one that runs on is
    // killed, so that the next case starts clean.
    void ExpectQuickStop(int Signal, int Again = 0)
    {
        const std::optional<int> Status = SignalAndTime(Signal, STOP_BOUND, Again);
        EXPECT_TRUE(Status) << "still running " << Elapsed.count() << " ms after the signal\n" << BridgeErrors();
        EndBridge(Status ? *Status : Bridge->Stop(SIGKILL));
    }

    void EndBridge(int Status)
    {
        Bridge.reset();
        const std::string Errors = BridgeErrors();
        EXPECT_EQ(Errors.find("Sanitizer"), std::string::npos) << Errors;
        EXPECT_EQ(Status, 0) << Errors;
    }

    // Waits for a request with this function, and payload (hex) when given, among those after
    // the first From.
    bool WaitForNewRequest(size_t From, int FunctionID, const char* Payload) const
    {
        const auto Deadline = Clock::now() + LONG_WAIT;
        while (Clock::now() < Deadline) {
            const auto Requests = ReadRequests(DaemonLogPath);
            for (size_t i = From; i < Requests.size(); ++i) {
                if (Requests[i].FunctionID == FunctionID && (Payload == nullptr || Requests[i].Payload == Payload)) {
                    return true;
                }
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    milliseconds Elapsed{0};
};

// The daemon closes the connection and the bridge is told to stop a moment later: whether the
// loss was seen, half seen or not yet, the close is no error. One broker and one daemon for all
// rounds; each round a new bridge.
TEST_F(BridgeStopTest, SigtermJustAfterTheDaemonDropsTheConnectionExitsZeroWithOfflineRetained)
{
    StartBroker();
    auto Watcher = Subscribe({AVAILABILITY});
    constexpr int ROUNDS = 200;
    for (int Round = 0; Round < ROUNDS && !HasFailure(); ++Round) {
        SCOPED_TRACE("round " + std::to_string(Round));
        StartBridge();
        ASSERT_TRUE(Watcher->WaitFor(AVAILABILITY, "online", LONG_WAIT)) << BridgeErrors();
        ASSERT_EQ((*Control)("drop graceful").rfind("ok", 0), 0u);
        // 0 to 5 ms, evenly over the rounds.
        std::this_thread::sleep_for(std::chrono::microseconds((Round * 997) % 5001));
        const std::optional<int> Status = SignalAndTime(SIGTERM, LONG_WAIT);
        ASSERT_TRUE(Status) << BridgeErrors();
        EndBridge(*Status);
        ExpectOfflineRetained();
    }
}

// Each state in which the bridge waits on the daemon: the stop does not wait with it.
TEST_F(BridgeStopTest, SigtermDuringAConnectAnIdentityCheckOrALookExitsAtOnce)
{
    StartBroker();
    {
        SCOPED_TRACE("connect to a host that drops SYNs");
        TFullListener Full;
        StartBridge({"--port", std::to_string(Full.Port())});
        ASSERT_TRUE(WaitForBridgeLine("connected to the broker")) << BridgeErrors();
        // Well inside the connect's 10 s bound.
        std::this_thread::sleep_for(300ms);
        ExpectQuickStop(SIGTERM);
        ExpectOfflineRetained();
    }
    const struct {
        const char* Name;
        const char* Fault; // armed before the bridge starts
        int FunctionID;     // the request the bridge then waits for
        const char* Payload;
    } Cases[] = {
        // A response later than the 2.5 s time-out: GetIdentity.
        {"identity check", "delay 3000", 255, nullptr},
        // The identity answered at once, the look's first read (GetPortConfiguration of port a)
        // answered late.
        {"look at the lines", "after 1 delay 3000", 4, "61"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        ASSERT_EQ((*Control)("clear").rfind("ok", 0), 0u);
        ASSERT_EQ((*Control)(Case.Fault).rfind("ok", 0), 0u);
        const size_t Before = ReadRequests(DaemonLogPath).size();
        StartBridge();
        ASSERT_TRUE(WaitForNewRequest(Before, Case.FunctionID, Case.Payload)) << BridgeErrors();
        ExpectQuickStop(SIGTERM);
        ExpectOfflineRetained();
    }
}

// A terminal closed under the bridge, or a HUP meant as "reload", in the middle of a press held
// open by a slow board: the press completes and releases, then the bridge ends as on SIGTERM.
TEST_F(BridgeStopTest, SighupDuringThePressFinishesItReleasesTheLinesAndSaysOffline)
{
    StartBroker();
    StartBridgeOnline();
    auto Watcher = Subscribe({AVAILABILITY, StateTopic('C')});
    // Every response after the press's first is 1.5 s late: the press lasts about five seconds.
    ASSERT_EQ((*Control)("after 1 delay 1500").rfind("ok", 0), 0u);
    Publish(SetTopic('C'), "ON");
    ASSERT_TRUE(WaitForRequest("61046f01")) << BridgeErrors();
    const std::optional<int> Status = SignalAndTime(SIGHUP, LONG_WAIT);
    ASSERT_TRUE(Status) << BridgeErrors();
    EndBridge(*Status);
    ASSERT_EQ((*Control)("clear").rfind("ok", 0), 0u);
    ExpectLinesReleased();
    const auto Seen = Presses();
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_EQ(Seen[0].Sockets + " " + Seen[0].Action, "C On");
    EXPECT_TRUE(Watcher->WaitFor(StateTopic('C'), "ON", LONG_WAIT));
    ExpectOfflineRetained();
}

// The broker's host went away while the board is fine: the broker connect never ends by itself.
// A second SIGTERM, as an impatient user sends, must not be lost either.
TEST_F(BridgeStopTest, SigtermTwiceWhileTheBrokersHostDropsSynsExitsWithinTwoSeconds)
{
    TFullListener Full;
    const std::vector<std::string> Args = {MQTT_PATH, "--port", std::to_string(Daemon->Port), "--mqtt-host",
                                           "127.0.0.1", "--mqtt-port", std::to_string(Full.Port())};
    BridgeErrorsPath = Directory + "/bridge.syn.err";
    Bridge = std::make_unique<TChildProcess>(Args, TChildOptions().Errors(TErrors::File, BridgeErrorsPath));
    ASSERT_TRUE(WaitForBridgeLine("set up; online")) << BridgeErrors();
    std::this_thread::sleep_for(300ms);
    ExpectQuickStop(SIGTERM, SIGTERM);
    ExpectLinesReleased();
}

// A broker that accepted the bridge and then hears nothing more: the stop waits for its
// acknowledgement of 'offline', which never comes. A second signal ends that wait at once.
TEST_F(BridgeStopTest, ASecondSignalEndsTheWaitForASilentBrokerAtOnce)
{
    TLoopbackListener Peer;
    const std::vector<std::string> Args = {MQTT_PATH, "--port", std::to_string(Daemon->Port), "--mqtt-host",
                                           "127.0.0.1", "--mqtt-port", std::to_string(Peer.Port())};
    BridgeErrorsPath = Directory + "/bridge.silent.err";
    Bridge = std::make_unique<TChildProcess>(Args, TChildOptions().Errors(TErrors::File, BridgeErrorsPath));
    const int Fd = Peer.AcceptDescriptor(static_cast<int>(LONG_WAIT.count()));
    pollfd Readable{Fd, POLLIN, 0};
    ASSERT_EQ(poll(&Readable, 1, static_cast<int>(LONG_WAIT.count())), 1);
    uint8_t Connect[512];
    ASSERT_GT(recv(Fd, Connect, sizeof Connect, 0), 0);
    ASSERT_EQ(Connect[0], 0x10) << "not a CONNECT";
    // CONNACK, accepted; nothing after it.
    const uint8_t Connack[] = {0x20, 0x02, 0x00, 0x00};
    ASSERT_EQ(send(Fd, Connack, sizeof Connack, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof Connack));
    ASSERT_TRUE(WaitForBridgeLine("set up; online")) << BridgeErrors();
    std::this_thread::sleep_for(300ms);
    ExpectQuickStop(SIGTERM, SIGTERM);
    EXPECT_NE(BridgeErrors().find("SIGTERM again: stopping at once"), std::string::npos) << BridgeErrors();
    close(Fd);
    ExpectLinesReleased();
}

} // namespace
} // namespace mqtttest
