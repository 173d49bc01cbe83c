// Catches plonder-switch pressing the wrong lines or in the wrong order, sending a request the
// board does not confirm, or ending with the wrong exit status or a message that does not say
// what failed.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/ChildProcess.h"
#include "tests/support/DaemonLog.h"
#include "tests/support/Loopback.h"
#include "tests/support/SimProcess.h"

namespace {

using namespace std::chrono_literals;
using simtest::Clock;

// The outcome of one run. A Status of -1 means that the program did not start or did not end in
// time.
struct TRun {
    int Status = -1;
    std::string Out;
    std::string Err;
};

// Each test gets a fresh simulated daemon that logs to a file of its own. A test runs the real
// program against it and then compares three views: the exit status and output of the program, the
// simulator's state asked over Control, and the presses and packets in the log.
class SwitchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name into this buffer, so it must be a writable array and not
        // a literal.
        char Template[] = "/tmp/plonder-switch-test.XXXXXX";
        ASSERT_NE(mkdtemp(Template), nullptr);
        Directory = Template;
        LogPath = Directory + "/daemon.log";
        Daemon = std::make_unique<simtest::TSimProcess>(std::vector<std::string>{"--quiet", "--log", LogPath});
        // Needs the control port, which is known only once the daemon object exists.
        Control = std::make_unique<simtest::TControl>(Daemon->ControlPort);
    }

    void TearDown() override
    {
        // The control connection goes before the daemon it talks to, and the directory last, since
        // the daemon's log lies in it.
        Control.reset();
        Daemon.reset();
        std::filesystem::remove_all(Directory);
    }

    // Runs plonder-switch with Args as they stand (no --port added) and waits for its end.
    TRun RunRaw(const std::vector<std::string>& Args)
    {
        std::vector<std::string> All = {SWITCH_PATH};
        All.insert(All.end(), Args.begin(), Args.end());
        // Generous for a sanitizer build on a loaded machine; a hang fails instead of blocking.
        TRunResult Result = RunToEnd(All, 60s);
        if (Result.Exit == -1) {
            // The failure is recorded but the helper returns, so the caller then sees a Status of
            // -1.
            ADD_FAILURE() << "plonder-switch did not start, or still ran after 60 s";
        }
        return {Result.Exit, std::move(Result.Output), std::move(Result.Errors)};
    }

    TRun Run(std::vector<std::string> Args)
    {
        // The port goes in front, so Args may begin with further options or directly with a
        // socket.
        Args.insert(Args.begin(), {"--port", std::to_string(Daemon->Port)});
        return RunRaw(Args);
    }

    nlohmann::json State()
    {
        // The answer is "ok " and then JSON, so the text to parse begins at index 3.
        const std::string Answer = (*Control)("state");
        EXPECT_EQ(Answer.rfind("ok ", 0), 0u) << Answer;
        return nlohmann::json::parse(Answer.substr(3));
    }

    // "A On", "C Off", ... for each press the switching hardware saw, in order.
    std::vector<std::string> Presses()
    {
        // The whole log is read again on each call, so the result covers every run since SetUp and
        // not just the last one. Lines of other kinds may lack the "event" key, hence the default.
        std::vector<std::string> Seen;
        for (const auto& Line : ReadLogLines(LogPath)) {
            if (Line.value("event", "") == "press") {
                Seen.push_back(Line["sockets"].get<std::string>() + " " + Line["action"].get<std::string>());
                // Checked here so that each test that looks at presses also checks that none was
                // held for less than 300 ms.
                EXPECT_GE(Line["hold_ms"].get<int>(), 300) << Line.dump();
            }
        }
        return Seen;
    }

    std::vector<nlohmann::json> Packets(const std::string& Direction)
    {
        // "in" selects the requests that reached the daemon and "out" its answers, in log order.
        std::vector<nlohmann::json> Found;
        for (const auto& Line : ReadLogLines(LogPath)) {
            if (Line.value("dir", "") == Direction) {
                Found.push_back(Line);
            }
        }
        return Found;
    }

    std::string Directory;
    std::string LogPath;
    std::unique_ptr<simtest::TSimProcess> Daemon;
    std::unique_ptr<simtest::TControl> Control;
};

TEST_F(SwitchTest, EachSocketAndStateReachesTheSwitchingHardware)
{
    struct Case {
        std::string Socket, State;
        const char* Letter;
        bool On;
    };
    // The spellings vary in case and between words and digits. All four sockets are switched on
    // before any is switched off, so each "off" has to change a state and cannot pass just because
    // the socket was off from the start.
    const Case Cases[] = {
        {"A", "on", "A", true},   {"b", "1", "B", true},  {"c", "ON", "C", true},   {"D", "On", "D", true},
        {"a", "off", "A", false}, {"B", "0", "B", false}, {"C", "OFF", "C", false}, {"d", "Off", "D", false},
    };
    for (const Case& c : Cases) {
        const TRun Result = Run({c.Socket, c.State});
        ASSERT_EQ(Result.Status, 0) << c.Socket << ' ' << c.State << ": " << Result.Err;
        EXPECT_EQ(Result.Err, "");
        const auto Now = State();
        EXPECT_EQ(Now["sockets"][c.Letter], c.On) << c.Socket << ' ' << c.State << ' ' << Now.dump();
        // Released afterwards: the six lines are outputs at false.
        EXPECT_EQ(Now["ports"]["a"]["direction"].get<int>() & 0x0F, 0);
        // 0x0F picks the four lines on port a and 0x03 the two on port b; other bits are not
        // looked at.
        EXPECT_EQ(Now["ports"]["a"]["value"].get<int>() & 0x0F, 0);
        EXPECT_EQ(Now["ports"]["b"]["direction"].get<int>() & 0x03, 0);
        EXPECT_EQ(Now["ports"]["b"]["value"].get<int>() & 0x03, 0);
    }
    // Eight runs left exactly eight presses, so no run pressed twice or touched another socket.
    EXPECT_EQ(Presses(),
              (std::vector<std::string>{"A On", "B On", "C On", "D On", "A Off", "B Off", "C Off", "D Off"}));
}

TEST_F(SwitchTest, SeveralPairsRunInOrderAndTheBoardConfirmsEveryRequest)
{
    const TRun Result = Run({"a", "on", "b", "on", "a", "off", "c", "on"});
    ASSERT_EQ(Result.Status, 0) << Result.Err;
    EXPECT_EQ(Presses(), (std::vector<std::string>{"A On", "B On", "A Off", "C On"}));
    const auto Sockets = State()["sockets"];
    EXPECT_EQ(Sockets, nlohmann::json({{"A", false}, {"B", true}, {"C", true}, {"D", false}}));

    // The identity check; then before each pair the look at both ports' configuration (function
    // 4), which on a board fresh from its power-up (every line an input) finds the set-up needed:
    // the six, and the look again; then the pair's four requests.
    const std::vector<std::string> Look = {"4:61", "4:62"};
    std::vector<std::string> Expected = {"255:"};
    const auto Add = [&Expected](const std::vector<std::string>& More) {
        Expected.insert(Expected.end(), More.begin(), More.end());
    };
    Add(Look);
    Add({"3:61016f00", "3:61026f00", "3:61046f00", "3:61086f00", "3:62016f00", "3:62026f00"});
    Add(Look);
    Add({"3:61016f01", "3:62026f01", "3:61016f00", "3:62026f00"});
    Add(Look);
    Add({"3:61026f01", "3:62026f01", "3:61026f00", "3:62026f00"});
    Add(Look);
    Add({"3:61016f01", "3:62016f01", "3:61016f00", "3:62016f00"});
    Add(Look);
    Add({"3:61046f01", "3:62026f01", "3:61046f00", "3:62026f00"});
    const auto In = Packets("in");
    std::vector<std::string> Requests;
    for (const auto& Packet : In) {
        Requests.push_back(std::to_string(Packet["fid"].get<int>()) + ":" + Packet["payload"].get<std::string>());
        EXPECT_TRUE(Packet["response_expected"].get<bool>()) << Packet.dump();
        EXPECT_EQ(Packet["uid_num"], 33968) << Packet.dump();
    }
    EXPECT_EQ(Requests, Expected);
    // One confirmation each, error code 0.
    const auto Out = Packets("out");
    ASSERT_EQ(Out.size(), In.size());
    for (size_t i = 0; i < In.size(); ++i) {
        EXPECT_EQ(Out[i]["seq"], In[i]["seq"]);
        EXPECT_EQ(Out[i]["fid"], In[i]["fid"]);
        EXPECT_EQ(Out[i]["err"], 0);
    }
}

TEST_F(SwitchTest, NoDaemonExitsWithThreeAndTheLibrarysMessage)
{
    // A bound port that does not listen refuses connections, and no one else can take it.
    const int Fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address), 0);
    // The port was left at 0, so bind picked a free one, and getsockname tells which.
    socklen_t Length = sizeof Address;
    getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Length);
    const std::string Port = std::to_string(ntohs(Address.sin_port));

    // RunRaw, because Run would add the port of the daemon that is running.
    const TRun Result = RunRaw({"--host", "127.0.0.1", "--port", Port, "c", "on"});
    // Closed only after the run: until then the socket keeps the port from being taken by a
    // program that would accept.
    close(Fd);
    EXPECT_EQ(Result.Status, 3);
    EXPECT_EQ(Result.Err, "plonder-switch: cannot reach the device daemon at 127.0.0.1:" + Port +
                              ": Could not connect socket: Connection refused\n");

    // The domain .invalid is reserved and does not resolve, so this run fails before the port
    // matters.
    const TRun Unknown = RunRaw({"--host", "no-such-host.invalid", "--port", Port, "c", "on"});
    EXPECT_EQ(Unknown.Status, 3);
    EXPECT_NE(Unknown.Err.find("Could not resolve host: no-such-host.invalid"), std::string::npos) << Unknown.Err;
}

// The daemon's host went away and drops SYNs: --timeout bounds the connect too, instead of the
// kernel's two minutes of SYN retries.
TEST_F(SwitchTest, ADaemonThatDropsSynsExitsWithThreeWithinTheTimeout)
{
    TFullListener Full;
    const std::string Port = std::to_string(Full.Port());
    const std::pair<std::vector<std::string>, std::chrono::milliseconds> Cases[] = {
        {{"--timeout", "800"}, 800ms}, {{}, 2500ms}};
    for (const auto& [Options, Bound] : Cases) {
        SCOPED_TRACE("bound " + std::to_string(Bound.count()) + " ms");
        std::vector<std::string> Args = {"--host", "127.0.0.1", "--port", Port};
        Args.insert(Args.end(), Options.begin(), Options.end());
        Args.insert(Args.end(), {"c", "on"});
        const auto Start = Clock::now();
        const TRun Result = RunRaw(Args);
        const auto Took = Clock::now() - Start;
        EXPECT_EQ(Result.Status, 3);
        EXPECT_EQ(Result.Err, "plonder-switch: cannot reach the device daemon at 127.0.0.1:" + Port +
                                  ": Could not connect socket: Connection timed out\n");
        // Two seconds for the program's start on a loaded machine: the library's default bound
        // (10 s) or the kernel's SYN retries would show.
        EXPECT_GE(Took, Bound);
        EXPECT_LT(Took, Bound + 2s);
    }
}

TEST_F(SwitchTest, AWrongUIDExitsWithFourNamingTheUID)
{
    // No answer will come, so a short timeout keeps the test quick.
    const TRun Result = Run({"--uid", "6qz", "--timeout", "300", "c", "on"});
    EXPECT_EQ(Result.Status, 4);
    EXPECT_NE(Result.Err.find("no board with UID 6qz answers"), std::string::npos) << Result.Err;
    // The socket and state were valid, so this shows that the board is identified before anything
    // is pressed.
    EXPECT_EQ(Presses(), std::vector<std::string>{});
}

TEST_F(SwitchTest, ARefusedRequestExitsWithFourNamingTheRequest)
{
    // The identity check is the first request the program sends, so it is the one refused, and
    // socket C stays off.
    ASSERT_EQ((*Control)("error 1"), "ok");
    const TRun Result = Run({"c", "on"});
    EXPECT_EQ(Result.Status, 4);
    EXPECT_EQ(Result.Err, "plonder-switch: board b6E refused GetIdentity (asking the board who it is): "
                          "Got invalid parameter for function ID 255\n");
    EXPECT_EQ(State()["sockets"]["C"], false);
}

TEST_F(SwitchTest, ALostConnectionExitsWithThree)
{
    std::thread Dropper([this] {
        // Drop the client once its first press is done; nine more are to come.
        const auto Deadline = Clock::now() + 30s;
        while (Presses().empty() && Clock::now() < Deadline) {
            std::this_thread::sleep_for(20ms);
        }
        simtest::TControl Own(Daemon->ControlPort);
        Own("drop reset");
    });
    const TRun Result = Run({"a", "on",  "a", "off", "a", "on",  "a", "off", "a", "on",
                             "a", "off", "a", "on",  "a", "off", "a", "on",  "a", "off"});
    Dropper.join();
    EXPECT_EQ(Result.Status, 3) << Result.Err;
    // In a press's look (GetPortConfiguration) or in the press itself (SetPortConfiguration).
    EXPECT_THAT(Result.Err, ::testing::MatchesRegex("plonder-switch: lost the connection to the device daemon at "
                                                    "localhost:" +
                                                    std::to_string(Daemon->Port) +
                                                    " during (Get|Set)PortConfiguration\\(.*"))
        << Result.Err;
}

// A fault in a press: the message names the request that failed, never a release attempt after
// it; a press cut short is looked at again and released before the run ends, after a lost
// connection over one more connection; a look that failed pressed nothing and says nothing more.
// After a first run has set the lines up, a run's requests are: 1 GetIdentity, 2 and 3 the look,
// 4 the socket line true, 5 the action line true, 6 and 7 the releases.
TEST_F(SwitchTest, AFaultInAPressNamesTheFailedRequestAndACutShortOneIsReleasedFirst)
{
    struct Case {
        std::vector<const char*> Faults;
        int Status;
        std::string Err;
        std::chrono::milliseconds Bound;
    };
    ASSERT_EQ(Run({"d", "off"}).Status, 0);
    const std::string Address = "localhost:" + std::to_string(Daemon->Port);
    const std::string Lost = "plonder-switch: lost the connection to the device daemon at " + Address + " during ";
    const Case Cases[] = {
        // Refused: the board answers every request from then on with an error, the look after it
        // too.
        {{"after 3 error 1"}, 4,
         "plonder-switch: board b6E refused SetPortConfiguration('a', 0x04, 'o', true) (switching socket C on): "
         "Got invalid parameter for function ID 3; lines may still be held: Got invalid parameter for function ID "
         "4\n",
         2500ms},
        // The daemon restarts right after the socket line went true: b1's request is lost with
        // the connection, which is back 500 ms later, within the time-out.
        {{"after 4 restart 500"}, 3,
         Lost + "SetPortConfiguration('b', 0x02, 'o', true) (switching socket C on): Not connected; lines released\n",
         2500ms},
        // The socket line's request applied, and its answer lost with the connection.
        {{"delay 300", "after 4 drop graceful"}, 3,
         Lost + "SetPortConfiguration('a', 0x04, 'o', true) (switching socket C on): Not connected; lines released\n",
         6000ms},
        // A board that stops answering before the look: nothing pressed, nothing to release.
        {{"after 1 mute on"}, 4,
         "plonder-switch: board b6E did not answer GetPortConfiguration('a') (switching socket C on): Did not "
         "receive response in time for function ID 4\n",
         5000ms},
        // Lost in the look: nothing pressed, nothing to release.
        {{"after 1 restart 500"}, 3,
         Lost + "GetPortConfiguration('a') (switching socket C on): Not connected\n", 2500ms},
    };
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.Faults.back());
        ASSERT_EQ((*Control)("clear"), "ok");
        for (const char* Fault : c.Faults) {
            ASSERT_EQ((*Control)(Fault), "ok");
        }
        const auto Start = Clock::now();
        const TRun Result = Run({"c", "on"});
        EXPECT_EQ(Result.Status, c.Status);
        EXPECT_EQ(Result.Err, c.Err);
        EXPECT_LT(Clock::now() - Start, c.Bound) << "a closed connection is reported at once";
        ASSERT_EQ((*Control)("clear"), "ok");
        const auto Ports = State()["ports"];
        if (c.Status == 3) {
            EXPECT_EQ(Ports["a"]["direction"].get<int>() & 0x0F, 0);
            EXPECT_EQ(Ports["a"]["value"].get<int>() & 0x0F, 0);
            EXPECT_EQ(Ports["b"]["direction"].get<int>() & 0x03, 0);
            EXPECT_EQ(Ports["b"]["value"].get<int>() & 0x03, 0);
        }
        EXPECT_EQ(State()["sockets"]["C"], false);
    }
}

// A signal that comes during the last press stops nothing: the run did all it was asked (status
// 0, no message). One during an earlier press names the first pair not made.
TEST_F(SwitchTest, ASignalInTheLastPressStopsNothing)
{
    struct Case {
        std::vector<const char*> Pairs;
        int Status;
        std::string Err;
    };
    const Case Cases[] = {
        {{"b", "on"}, 0, ""},
        {{"b", "on", "c", "on"}, 130, "plonder-switch: stopped by SIGINT before switching socket C on\n"},
    };
    // Once the lines are set up, a run's requests are 1 GetIdentity, 2 and 3 the look, 4 and 5 the
    // first pair's true requests.
    ASSERT_EQ(Run({"d", "off"}).Status, 0);
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.Pairs.size());
        ASSERT_EQ((*Control)("clear"), "ok");
        // From b1's request on, the confirmations come late: the signal surely falls into the press.
        ASSERT_EQ((*Control)("after 5 delay 1000"), "ok");
        std::vector<std::string> Args = {SWITCH_PATH, "--port", std::to_string(Daemon->Port)};
        Args.insert(Args.end(), c.Pairs.begin(), c.Pairs.end());
        const size_t Before = ReadRequests(LogPath).size();
        TChildProcess Run(Args, TChildOptions().Errors(TErrors::Capture));
        ASSERT_GE(WaitForRequests(LogPath, Before + 5, 30s).size(), Before + 5) << "b1 never went true";
        ASSERT_EQ(kill(Run.Id(), SIGINT), 0);
        EXPECT_EQ(Run.WaitExit(60s).value_or(-1), c.Status);
        EXPECT_EQ(Run.ReadErrors(1s), c.Err);
        ASSERT_EQ((*Control)("clear"), "ok");
        EXPECT_EQ(State()["sockets"]["B"], true);
        EXPECT_EQ(State()["sockets"]["C"], false);
        ASSERT_EQ(Run.WaitExit(1s).value_or(-1), c.Status);
        // B is on again for the next case: switch it off.
        EXPECT_EQ(this->Run({"b", "off"}).Status, 0);
    }
}

TEST_F(SwitchTest, BadArgumentsExitWithTwoAndTheUsage)
{
    struct Case {
        std::vector<std::string> Args;
        const char* Says;
    };
    // Several values sit just past a limit: 65536 is one above the largest port, "42x" only starts
    // as a number, "b6E0" has a 0, which Base58 leaves out, and twelve z overflow 64 bits. Where
    // the option is named in full by another case, the expected text is just the part with the
    // rejected value.
    const Case Cases[] = {
        {{}, "nothing to switch"},
        {{"c"}, "socket 'c' has no STATE"},
        {{"e", "on"}, "SOCKET must be A, B, C or D, not 'e'"},
        {{"ab", "on"}, "not 'ab'"},
        {{"c", "yes"}, "STATE must be on, off, 1 or 0, not 'yes'"},
        {{"c", "on", "d"}, "socket 'd' has no STATE"},
        {{"--port", "0", "c", "on"}, "--port must be a number from 1 to 65535, not '0'"},
        {{"--port", "65536", "c", "on"}, "not '65536'"},
        {{"--port", "42x", "c", "on"}, "not '42x'"},
        {{"--timeout", "0", "c", "on"}, "--timeout must be a number"},
        {{"--timeout", "-5", "c", "on"}, "--timeout"},
        {{"--uid", "1", "c", "on"}, "--uid must be a board's UID in Base58 (such as b6E), not '1'"},
        {{"--uid", "b6E0", "c", "on"}, "not 'b6E0'"},
        {{"--uid", "zzzzzzzzzzzz", "c", "on"}, "not 'zzzzzzzzzzzz'"},
        {{"--host", "", "c", "on"}, "--host must be a host name or an IPv4 address"},
        {{"--host", "bad host", "c", "on"}, "not 'bad host'"},
        {{"--host", "300.1.1.1", "c", "on"}, "not '300.1.1.1'"},
        {{"--colour", "c", "on"}, "colour"},
    };
    for (const Case& c : Cases) {
        // A good host and port come first, so each case holds only its own mistake. Were one
        // accepted, its request would reach the daemon and show in the packet count after the
        // loop.
        std::vector<std::string> Args = {"--host", "127.0.0.1", "--port", std::to_string(Daemon->Port)};
        Args.insert(Args.end(), c.Args.begin(), c.Args.end());
        const TRun Result = RunRaw(Args);
        EXPECT_EQ(Result.Status, 2) << c.Says;
        EXPECT_NE(Result.Err.find(c.Says), std::string::npos) << Result.Err;
        EXPECT_NE(Result.Err.find("Usage: plonder-switch [--host H] [--port P] [--uid U] [--timeout MS] SOCKET STATE"),
                  std::string::npos)
            << Result.Err;
        // A usage error goes to standard error only, so a script that reads the output gets
        // nothing.
        EXPECT_EQ(Result.Out, "");
    }
    // Nothing of it reached the daemon.
    EXPECT_EQ(Packets("in").size(), 0u);

    // Asked for, the usage is a result: it goes to standard output with status 0, the reverse of
    // the cases above.
    const TRun Help = RunRaw({"--help"});
    EXPECT_EQ(Help.Status, 0);
    EXPECT_NE(Help.Out.find("SOCKET STATE [SOCKET STATE ...]"), std::string::npos) << Help.Out;
    EXPECT_EQ(Help.Err, "");
}

} // namespace

namespace {

// A --host value that can never name a host is a usage error (2, with the usage), before anything
// is tried; one that could but does not resolve cannot reach the daemon (3). None of them aborts.
TEST_F(SwitchTest, HostValuesThatCanNeverBeAHostAreUsageErrors)
{
    struct Case {
        std::string Host;
        int Status;
    };
    // The 300 letters are longer than any DNS name may be. The last value is well formed and fails
    // only when it is looked up, hence 3.
    const Case Cases[] = {
        {"1.2.3..", 2},   {"1.2.3.4.5", 2}, {"300.1.1.1", 2}, {"", 2}, {"1.2.3.-4", 2},
        {std::string(300, 'a'), 2}, {"no-such-host.invalid", 3},
    };
    for (const Case& c : Cases) {
        const TRun Result = Run({"--host", c.Host, "c", "on"});
        EXPECT_EQ(Result.Status, c.Status) << c.Host << ": " << Result.Err;
        const bool Usage = Result.Err.find("Usage: plonder-switch") != std::string::npos;
        // Checks both ways: the usage must appear with status 2 and must be absent with status 3,
        // where the arguments were in order.
        EXPECT_EQ(Usage, c.Status == 2) << c.Host << ": " << Result.Err;
    }
    // Even the well-formed name sends nothing, as the daemon that is running must not be used in
    // place of an unknown host.
    EXPECT_EQ(Packets("in").size(), 0u);
}

} // namespace
