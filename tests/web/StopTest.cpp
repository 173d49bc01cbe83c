// Catches a stop that cuts a press short or leaves its request unanswered, that leaves an event
// stream hanging, that leaves the board's thread running to the process's end, or that ends with
// a status other than 0.
#include "tests/web/WebFixture.h"

#include <signal.h>

#include <algorithm>
#include <future>
#include <optional>

#include "tests/support/Loopback.h"
#include "tests/support/ProcessFigures.h"

namespace webtest {
namespace {

TEST_F(WebTest, AStopLetsThePressInProgressFinishAnswersItAndEndsTheStreams)
{
    StartWebReachable();
    TEventStream Stream(Port);
    ASSERT_TRUE(Stream.NextState(LONG_WAIT));
    // Every answer of the board 200 ms late: the press takes well over a second.
    ASSERT_EQ((*Control)("delay 200"), "ok");
    auto Pressed = std::async(std::launch::async, [&] {
        return Send({"POST", "/api/v1/sockets/a", {"Content-Type: application/json"}, R"({"state":"on"})"});
    });
    ASSERT_TRUE(WaitUntil([&] { return !ReadRequests(DaemonLogPath).empty() &&
                                       ReadRequests(DaemonLogPath).back().FunctionID == 4; },
                          LONG_WAIT, 5ms));
    const size_t Before = ReadRequests(DaemonLogPath).size();
    ASSERT_TRUE(WaitUntil([&] { return ReadRequests(DaemonLogPath).size() > Before; }, LONG_WAIT, 5ms))
        << "the press's look did not begin";
    const int Status = Web->Stop(SIGTERM);
    const THttpResponse Answer = Pressed.get();
    EXPECT_EQ(Answer.Status, 200) << Answer.Body;
    const auto Seen = Presses();
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_EQ(Seen[0].Sockets, "A");
    EXPECT_GE(Seen[0].HoldMs, 300);
    // The states the press made may still wait to be read; then the stream ends.
    const auto Deadline = std::chrono::steady_clock::now() + 5000ms;
    while (!Stream.Closed() && std::chrono::steady_clock::now() < Deadline) {
        Stream.NextState(100ms);
    }
    EXPECT_TRUE(Stream.Closed()) << "a stream still open after the stop";
    EXPECT_EQ(Status, 0) << WebErrors();
    Web.reset();
    EXPECT_EQ(WebErrors().find("Sanitizer"), std::string::npos) << WebErrors();
}

// The board's thread names itself, and the connection's threads that it starts inherit the name.
constexpr const char* BOARD_THREAD = "plonder-board";

// A stop while the board's thread waits on the daemon, in a connect to a host that drops SYNs or
// for an identity answer that comes long after the stop: the process ends by itself with status
// 0 well before the connect's or the request's time-out, that thread and the connection's are
// joined before the process ends (never left to the exit), and nothing is logged of what the
// stop cut short.
TEST_F(WebTest, AStopJoinsTheBoardThreadInAConnectOrARequest)
{
    // What "at once" allows on a loaded machine under a sanitizer, well below the 5 s time-out.
    constexpr milliseconds STOP_BOUND{2500};
    const struct {
        const char* Name;
        bool DropsSyns;
    } Cases[] = {
        {"connect to a host that drops SYNs", true},
        {"identity answered after the stop", false},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        std::optional<TFullListener> Full;
        ASSERT_EQ((*Control)("clear").rfind("ok", 0), 0u);
        const size_t Before = ReadRequests(DaemonLogPath).size();
        if (Case.DropsSyns) {
            Full.emplace();
            StartWeb({"--port", std::to_string(Full->Port()), "--timeout", "5000"});
            // Well inside the connect's 5 s bound.
            std::this_thread::sleep_for(300ms);
        } else {
            ASSERT_EQ((*Control)("delay 8000").rfind("ok", 0), 0u);
            StartWeb({"--timeout", "5000"});
            ASSERT_TRUE(WaitUntil(
                [&] {
                    const auto Requests = ReadRequests(DaemonLogPath);
                    return Requests.size() > Before && Requests.back().FunctionID == 255;
                },
                LONG_WAIT, 5ms))
                << WebErrors();
        }
        bool Running = false;
        const auto AtStart = ThreadNames(Web->Id(), Running);
        ASSERT_NE(std::find(AtStart.begin(), AtStart.end(), BOARD_THREAD), AtStart.end());
        const size_t LinesBefore = WebErrors().size();
        const auto Start = std::chrono::steady_clock::now();
        kill(Web->Id(), SIGTERM);
        // Whether the board's thread was still there when the process was last seen running
        // after it said it stopped: a thread left to the exit is.
        std::optional<bool> BoardAtTheEnd;
        std::optional<int> Status;
        while (!Status && std::chrono::steady_clock::now() - Start < STOP_BOUND) {
            const bool Said = WebErrors().find("plonder-web: stopped\n", LinesBefore) != std::string::npos;
            const auto Names = ThreadNames(Web->Id(), Running);
            if (Said && Running) {
                BoardAtTheEnd = std::find(Names.begin(), Names.end(), BOARD_THREAD) != Names.end();
            }
            Status = Web->WaitExit(1ms);
        }
        const auto Elapsed =
            std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - Start).count();
        const std::string After = WebErrors().substr(LinesBefore);
        EXPECT_TRUE(Status) << "still running " << Elapsed << " ms after the signal\n" << After;
        const int Ended = Status ? *Status : Web->Stop(SIGKILL);
        Web.reset();
        EXPECT_EQ(Ended, 0) << After;
        // Its main thread comes back from the stop only once the board's thread is joined.
        EXPECT_NE(After.find("plonder-web: stopped\n"), std::string::npos) << After;
        if (BoardAtTheEnd) {
            EXPECT_FALSE(*BoardAtTheEnd) << "the board's thread ran on after the stop";
        }
        for (const char* Unwanted : {"device daemon", "does not answer", "board b6E", "Sanitizer"}) {
            EXPECT_EQ(After.find(Unwanted), std::string::npos) << Unwanted << "\n" << After;
        }
    }
}

} // namespace
} // namespace webtest
