// Catches an event stream that does not start with the whole state, or that misses a press made
// by another program on the machine, or tells it late.
#include "tests/web/WebFixture.h"

namespace webtest {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// AddressSanitizer and ThreadSanitizer slow a program down considerably, so such builds get three
// times as long.
constexpr milliseconds SHOWN_WITHIN{3000};
#else
constexpr milliseconds SHOWN_WITHIN{1000};
#endif

TEST_F(WebTest, AStreamStartsWithTheWholeStateAndTellsAnotherProgramsPress)
{
    StartWebReachable();
    TEventStream Stream(Port);
    const auto Head = Stream.Head(LONG_WAIT);
    ASSERT_TRUE(Head);
    EXPECT_EQ(Head->Status, 200);
    EXPECT_EQ(Head->Header("Content-Type"), "text/event-stream");
    EXPECT_EQ(Head->Header("Cache-Control"), "no-store");
    EXPECT_TRUE(Head->Has("Content-Security-Policy"));
    // Taking the first state here leaves only later ones for the loop below.
    const auto First = Stream.NextState(LONG_WAIT);
    ASSERT_TRUE(First);
    const auto State = nlohmann::json::parse(*First);
    EXPECT_EQ(State["board"]["reachable"], true);
    EXPECT_EQ(State["board"]["uid"], "b6E");
    ASSERT_EQ(State["sockets"].size(), 4u);
    // Index 1 is the socket switched as "b" below; since it starts as "unknown", a later "on"
    // marks the change.
    EXPECT_EQ(State["sockets"][1]["state"], "unknown");

    const TRunResult Switched = RunToEnd({SWITCH_PATH, "--port", std::to_string(Daemon->Port), "b", "on"}, LONG_WAIT);
    ASSERT_EQ(Switched.Exit, 0) << Switched.Errors;
    // The time runs from the command's exit, so its own run time does not count against the limit.
    const auto Done = std::chrono::steady_clock::now();
    std::optional<nlohmann::json> Seen;
    while (!Seen) {
        const auto Left = std::chrono::duration_cast<milliseconds>(Done + SHOWN_WITHIN - std::chrono::steady_clock::now());
        // All reads share one deadline: 300 ms after Done, 700 of 1000 ms are left. At zero,
        // NextState still returns an event already received.
        const auto Next = Stream.NextState(std::max(Left, milliseconds(0)));
        if (!Next) {
            break;
        }
        const auto Changed = nlohmann::json::parse(*Next);
        // States that do not yet show "on" are passed over without restarting the time.
        if (Changed["sockets"][1]["state"] == "on") {
            Seen = Changed;
        }
    }
    ASSERT_TRUE(Seen) << "plonder-switch's press did not reach the stream within " << SHOWN_WITHIN.count() << " ms";
    EXPECT_EQ((*Seen)["sockets"][1]["by"], "plonder-switch");
    EXPECT_EQ((*Seen)["sockets"][1]["last"]["result"], "done");
}

} // namespace
} // namespace webtest
