// How plonder-mqtt ends on SIGTERM, SIGINT and SIGHUP from every state it can be in: the press in
// progress finishes and releases its lines, nothing else is waited for, offline is said when the
// broker can hear it, and the status is 0.
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "tests/mqtt/BridgeFixture.h"
#include "tests/support/Loopback.h"
#include "tests/support/MqttPeer.h"
#include "tests/support/ProcessFigures.h"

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

    // The broker of these tests: its log tells the bridge's own 'offline' from its last will.
    void StartLoggingBroker()
    {
        TBrokerSettings Settings;
        Settings.LogPackets = true;
        StartBroker(Settings);
    }

    // Signal and the bridge's end within STOP_BOUND, status 0, by a stop of its own: one
    // "stopped" and no stop cut short, which ends the process with status 0 as well; and its own
    // 'offline', not the will that the broker sends for a bridge that just went. One that runs
    // on is killed, so that the next case starts clean.
    void ExpectQuickStop(int Signal)
    {
        const size_t Mark = Broker->LogMark();
        const std::optional<int> Status = SignalAndTime(Signal, STOP_BOUND);
        EXPECT_TRUE(Status) << "still running " << Elapsed.count() << " ms after the signal\n" << BridgeErrors();
        EndBridge(Status ? *Status : Bridge->Stop(SIGKILL));
        ExpectStoppedByItself();
        ExpectOfflineSaidByTheBridge(Mark);
    }

    void ExpectStoppedByItself()
    {
        EXPECT_EQ(CountInErrors("plonder-mqtt: stopped\n"), 1u) << BridgeErrors();
        EXPECT_EQ(CountInErrors("stopping at once"), 0u) << BridgeErrors();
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

    // Until the broker's log has not grown for Quiet, so that what it had to send has gone out: a
    // broker frozen with answers still to write writes them first when it goes on, meets the
    // stopped bridge's closed socket and drops the connection before it reads what the bridge
    // sent it meanwhile.
    void WaitForQuietBroker(milliseconds Quiet = 300ms) const
    {
        const auto Deadline = Clock::now() + LONG_WAIT;
        size_t Mark = Broker->LogMark();
        while (Clock::now() < Deadline) {
            std::this_thread::sleep_for(Quiet);
            const size_t Now = Broker->LogMark();
            if (Now == Mark) {
                return;
            }
            Mark = Now;
        }
    }

    milliseconds Elapsed{0};
};

// A broker's PUBLISH of Payload on Topic, QoS 0.
std::vector<uint8_t> PublishPacket(const std::string& Topic, const std::string& Payload)
{
    std::vector<uint8_t> Packet{0x30, static_cast<uint8_t>(2 + Topic.size() + Payload.size()), 0,
                                static_cast<uint8_t>(Topic.size())};
    Packet.insert(Packet.end(), Topic.begin(), Topic.end());
    Packet.insert(Packet.end(), Payload.begin(), Payload.end());
    return Packet;
}

// Sends Packet to Fd over and over until told to stop or the connection fails; the errno it
// failed with, or 0.
class TFlood {
public:
    TFlood(int Fd, std::vector<uint8_t> Packet)
        : Thread([this, Fd, Packet = std::move(Packet)] {
              while (!Stopping) {
                  if (send(Fd, Packet.data(), Packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
                      continue;
                  }
                  if (errno != EAGAIN && errno != EWOULDBLOCK) {
                      Failure = errno;
                      return;
                  }
                  pollfd Writable{Fd, POLLOUT, 0};
                  poll(&Writable, 1, 10);
              }
          })
    {
    }
    ~TFlood() { Stop(); }
    int Stop()
    {
        Stopping = true;
        if (Thread.joinable()) {
            Thread.join();
        }
        return Failure;
    }

private:
    std::atomic<bool> Stopping{false};
    std::atomic<int> Failure{0};
    std::thread Thread;
};

// The daemon closes the connection and the bridge is told to stop a moment later: whether the
// loss was seen, half seen or not yet, the close is no error. One broker and one daemon for all
// rounds; each round a new bridge.
TEST_F(BridgeStopTest, SigtermJustAfterTheDaemonDropsTheConnectionExitsZeroWithOfflineRetained)
{
    StartLoggingBroker();
    auto Watcher = Subscribe({AVAILABILITY});
    constexpr int ROUNDS = 200;
    for (int Round = 0; Round < ROUNDS && !HasFailure(); ++Round) {
        SCOPED_TRACE("round " + std::to_string(Round));
        StartBridge();
        ASSERT_TRUE(Watcher->WaitFor(AVAILABILITY, "online", LONG_WAIT)) << BridgeErrors();
        ASSERT_EQ((*Control)("drop graceful").rfind("ok", 0), 0u);
        // 0 to 5 ms, evenly over the rounds.
        std::this_thread::sleep_for(std::chrono::microseconds((Round * 997) % 5001));
        const size_t Mark = Broker->LogMark();
        const std::optional<int> Status = SignalAndTime(SIGTERM, LONG_WAIT);
        ASSERT_TRUE(Status) << BridgeErrors();
        EndBridge(*Status);
        ExpectStoppedByItself();
        ExpectOfflineSaidByTheBridge(Mark);
        ExpectOfflineRetained();
    }
}

// Messages keep coming from the broker while the bridge stops (another bridge's, Home
// Assistant's). Closing with some of them unread would reset the connection, and a broker that
// sees the reset before it has read the DISCONNECT in front of it takes the bridge for gone and
// publishes its will over its 'offline'. The stop ends the connection in order: its DISCONNECT,
// its close, and the socket kept until the broker closed its side too.
TEST_F(BridgeStopTest, TheStopEndsTheBrokerConnectionInOrderWhileMessagesStillCome)
{
    for (int Round = 0; Round < 3 && !HasFailure(); ++Round) {
        SCOPED_TRACE("round " + std::to_string(Round));
        TLoopbackListener Listener;
        StartBridgeAt(Listener.Port());
        brokertest::TMqttPeer Peer(Listener, LONG_WAIT);
        Peer.Connack();
        ASSERT_TRUE(WaitForBridgeLine("set up; online")) << BridgeErrors();
        kill(Bridge->Id(), SIGTERM);
        // A broker's part: each QoS 1 PUBLISH acknowledged, each SUBSCRIBE granted, and from the
        // bridge's 'offline' on, messages without a pause.
        std::optional<TFlood> Flood;
        bool Disconnected = false;
        bool AfterDisconnect = false;
        while (const auto Packet = Peer.Read(LONG_WAIT)) {
            AfterDisconnect = AfterDisconnect || Disconnected;
            const auto& Body = Packet->Body;
            if ((Packet->Type >> 4) == 3 && (Packet->Type & 0x06) == 0x02 && Body.size() >= 2) {
                const size_t TopicLength = Body[0] * 256u + Body[1];
                ASSERT_GE(Body.size(), 2 + TopicLength + 2);
                const std::string Topic(Body.begin() + 2, Body.begin() + 2 + static_cast<long>(TopicLength));
                const std::string Payload(Body.begin() + 4 + static_cast<long>(TopicLength), Body.end());
                Peer.Send({0x40, 0x02, Body[2 + TopicLength], Body[3 + TopicLength]});
                if (Topic == AVAILABILITY && Payload == "offline" && !Flood) {
                    Flood.emplace(Peer.Descriptor(), PublishPacket(AVAILABILITY, "online"));
                }
            } else if ((Packet->Type >> 4) == 8 && Body.size() >= 2) {
                Peer.Send({0x90, 0x03, Body[0], Body[1], 0x01});
            } else if ((Packet->Type >> 4) == 14) {
                Disconnected = true;
            }
        }
        ASSERT_TRUE(Flood) << "no 'offline' came\n" << BridgeErrors();
        const int FloodFailure = Flood->Stop();
        EXPECT_TRUE(Disconnected) << BridgeErrors();
        EXPECT_FALSE(AfterDisconnect) << "packets after the DISCONNECT";
        EXPECT_FALSE(Peer.EndedByReset()) << "the bridge reset the connection\n" << BridgeErrors();
        EXPECT_EQ(FloodFailure, 0) << std::strerror(FloodFailure);
        Peer.Close();
        const std::optional<int> Status = Bridge->WaitExit(LONG_WAIT);
        ASSERT_TRUE(Status) << BridgeErrors();
        EndBridge(*Status);
        ExpectStoppedByItself();
    }
}

// Each state in which the bridge waits on the daemon: the stop does not wait with it.
TEST_F(BridgeStopTest, SigtermDuringAConnectAnIdentityCheckOrALookExitsAtOnce)
{
    StartLoggingBroker();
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

// The board's thread names itself, and the connection's threads that it starts inherit the name.
constexpr const char* BOARD_THREAD = "plonder-board";

// A stop while the board's thread waits on the daemon, in a connect to a host that drops SYNs or
// for an identity answer that comes after the time-out: that thread and the connection's end at
// once and are joined while the bridge still runs (it waits for the broker, frozen for it, to
// acknowledge 'offline'), nothing is logged of what the stop cut short, and the process ends by
// itself with status 0, its 'offline' retained.
TEST_F(BridgeStopTest, AStopJoinsTheBoardThreadInAConnectOrARequest)
{
    // The board's thread must be gone this long before the end: the 0.7 s that the stop gives
    // the frozen broker come after it. A thread left running to the end is gone only in the exit.
    constexpr milliseconds GONE_BEFORE_THE_END{300};
    StartLoggingBroker();
    const struct {
        const char* Name;
        bool DropsSyns;
        const char* Fault; // armed on the daemon before the bridge starts
    } Cases[] = {
        {"connect to a host that drops SYNs", true, nullptr},
        {"identity answered after the time-out", false, "delay 3000"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        std::optional<TFullListener> Full;
        ASSERT_EQ((*Control)("clear").rfind("ok", 0), 0u);
        const size_t Before = ReadRequests(DaemonLogPath).size();
        if (Case.DropsSyns) {
            Full.emplace();
            StartBridge({"--port", std::to_string(Full->Port())});
        } else {
            ASSERT_EQ((*Control)(Case.Fault).rfind("ok", 0), 0u);
            StartBridge();
        }
        ASSERT_TRUE(WaitForBridgeLine("connected to the broker")) << BridgeErrors();
        if (Case.DropsSyns) {
            // Well inside the connect's 10 s bound.
            std::this_thread::sleep_for(300ms);
        } else {
            ASSERT_TRUE(WaitForNewRequest(Before, 255, nullptr)) << BridgeErrors();
        }
        bool Running = false;
        const auto AtStart = ThreadNames(Bridge->Id(), Running);
        ASSERT_NE(std::find(AtStart.begin(), AtStart.end(), BOARD_THREAD), AtStart.end());
        WaitForQuietBroker();
        const size_t Mark = Broker->LogMark();
        const size_t LinesBefore = BridgeErrors().size();
        Broker->Freeze(true);
        const auto Start = Clock::now();
        kill(Bridge->Id(), SIGTERM);
        std::optional<Clock::time_point> Gone;
        std::optional<int> Status;
        while (!Status && Clock::now() - Start < STOP_BOUND) {
            const auto Names = ThreadNames(Bridge->Id(), Running);
            if (!Gone && Running && std::find(Names.begin(), Names.end(), BOARD_THREAD) == Names.end()) {
                Gone = Clock::now();
            }
            Status = Bridge->WaitExit(5ms);
        }
        const auto End = Clock::now();
        Broker->Freeze(false);
        EXPECT_TRUE(Status) << "still running " << std::chrono::duration_cast<milliseconds>(End - Start).count()
                            << " ms after the signal\n"
                            << BridgeErrors();
        EndBridge(Status ? *Status : Bridge->Stop(SIGKILL));
        ASSERT_TRUE(Gone) << "the board's thread ran until the process ended";
        EXPECT_GE(std::chrono::duration_cast<milliseconds>(End - *Gone).count(), GONE_BEFORE_THE_END.count());
        // After "stopping on SIGTERM": the broker's warning, "stopped", and nothing of the daemon.
        const std::string After = BridgeErrors().substr(LinesBefore);
        for (const char* Unwanted : {"device daemon", "does not answer", "board b6E", "stopping at once"}) {
            EXPECT_EQ(After.find(Unwanted), std::string::npos) << Unwanted << "\n" << After;
        }
        ExpectStoppedByItself();
        // Its own 'offline', read by the broker once it goes on. Whether the DISCONNECT after it
        // is read too depends on the broker, which meets a closed socket when it answers the
        // 'offline': the will it may then send says the same.
        EXPECT_TRUE(WaitUntil(
            [&] {
                for (const auto& Packet : Broker->ReceivedPackets(Mark)) {
                    if (Packet.Type == "PUBLISH" && Packet.Topic == AVAILABILITY && Packet.Retained &&
                        Packet.Bytes == std::string("offline").size()) {
                        return true;
                    }
                }
                return false;
            },
            LONG_WAIT))
            << ReadWholeFile(Broker->LogPath());
        ExpectOfflineRetained();
    }
}

// A terminal closed under the bridge, or a HUP meant as "reload", in the middle of a press held
// open by a slow board: the press completes and releases, then the bridge ends as on SIGTERM.
TEST_F(BridgeStopTest, SighupDuringThePressFinishesItReleasesTheLinesAndSaysOffline)
{
    StartLoggingBroker();
    StartBridgeOnline();
    auto Watcher = Subscribe({AVAILABILITY, StateTopic('C')});
    // Every response after the press's first is 1.5 s late: the press lasts about five seconds.
    ASSERT_EQ((*Control)("after 1 delay 1500").rfind("ok", 0), 0u);
    Publish(SetTopic('C'), "ON");
    ASSERT_TRUE(WaitForRequest("61046f01")) << BridgeErrors();
    const size_t Mark = Broker->LogMark();
    const std::optional<int> Status = SignalAndTime(SIGHUP, LONG_WAIT);
    ASSERT_TRUE(Status) << BridgeErrors();
    EndBridge(*Status);
    // The second that the program gives the rest of the stop counts from the press's end.
    ExpectStoppedByItself();
    ExpectOfflineSaidByTheBridge(Mark);
    ASSERT_EQ((*Control)("clear").rfind("ok", 0), 0u);
    ExpectLinesReleased();
    const auto Seen = Presses();
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_EQ(Seen[0].Sockets + " " + Seen[0].Action, "C On");
    EXPECT_TRUE(Watcher->WaitFor(StateTopic('C'), "ON", LONG_WAIT));
    ExpectOfflineRetained();
}

// A broker that cannot take the stop's 'offline': its host drops SYNs (the connect never ends by
// itself), or it accepted the bridge and then hears nothing more (the acknowledgement of
// 'offline' never comes). One signal: the stop abandons the connect at once or gives up the wait
// within the second that the program allows it, and ends by itself, without the program cutting
// it short. A second signal, as an impatient user sends, is not lost: it ends the wait at once.
TEST_F(BridgeStopTest, ABrokerThatCannotHearOfflineDelaysTheStopNoLongerThanItsBound)
{
    enum class EBroker { DropsSyns, SilentAfterConnack };
    // -1: either. The stop may be over before the second signal comes; and what the stop's
    // thread logs after the second signal may still come out while the process ends
    // (ThreadSanitizer's exit waits a second for the other threads).
    constexpr int EITHER = -1;
    const struct {
        const char* Name;
        EBroker Kind;
        int Again; // 200 ms after the first SIGTERM, or 0
        int Stopped;
        int StoppingAtOnce;
        int NotConfirmed;
    } Cases[] = {
        {"host drops SYNs, one SIGTERM", EBroker::DropsSyns, 0, 1, 0, 0},
        {"host drops SYNs, SIGTERM twice", EBroker::DropsSyns, SIGTERM, EITHER, EITHER, 0},
        {"silent after its CONNACK, one SIGTERM", EBroker::SilentAfterConnack, 0, 1, 0, 1},
        {"silent after its CONNACK, SIGTERM twice", EBroker::SilentAfterConnack, SIGTERM, EITHER, 1, EITHER},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        std::optional<TFullListener> Full;
        std::optional<TLoopbackListener> Listener;
        std::optional<brokertest::TMqttPeer> Silent;
        if (Case.Kind == EBroker::DropsSyns) {
            Full.emplace();
            StartBridgeAt(Full->Port());
        } else {
            Listener.emplace();
            StartBridgeAt(Listener->Port());
            Silent.emplace(*Listener, LONG_WAIT);
            Silent->Connack();
            ASSERT_TRUE(WaitForBridgeLine("connected to the broker")) << BridgeErrors();
        }
        ASSERT_TRUE(WaitForBridgeLine("set up; online")) << BridgeErrors();
        std::this_thread::sleep_for(300ms);
        const std::optional<int> Status = SignalAndTime(SIGTERM, STOP_BOUND, Case.Again);
        EXPECT_TRUE(Status) << "still running " << Elapsed.count() << " ms after the signal\n" << BridgeErrors();
        EndBridge(Status ? *Status : Bridge->Stop(SIGKILL));
        const struct {
            const char* Line;
            int Count;
        } Lines[] = {{"plonder-mqtt: stopped\n", Case.Stopped},
                     {"stopping at once", Case.StoppingAtOnce},
                     {"did not confirm 'offline'", Case.NotConfirmed}};
        for (const auto& Line : Lines) {
            if (Line.Count != EITHER) {
                EXPECT_EQ(CountInErrors(Line.Line), static_cast<size_t>(Line.Count))
                    << Line.Line << "\n"
                    << BridgeErrors();
            }
        }
        if (Case.StoppingAtOnce == 1) {
            EXPECT_NE(BridgeErrors().find("SIGTERM again: stopping at once"), std::string::npos) << BridgeErrors();
        }
        ExpectLinesReleased();
    }
}

} // namespace
} // namespace mqtttest
