// Catches a stop that cuts a press short or leaves its request unanswered, that leaves an event
// stream hanging, or that ends with a status other than 0.
#include "tests/web/WebFixture.h"

#include <future>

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
    const THttpAnswer Answer = Pressed.get();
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

} // namespace
} // namespace webtest
