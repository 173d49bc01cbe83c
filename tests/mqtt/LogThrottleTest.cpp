// Catches a throttle that lets more than one line a second through, loses the count of what it
// held back, shows a held-back line late or never, or holds back a line after a quiet spell, on a
// clock of the test's own: a burst measured in milliseconds, quiet spells of minutes and hours.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "mqtt/LogThrottle.h"

namespace mqtttest {
namespace {

using namespace std::chrono_literals;
using Clock = TLogThrottle::Clock;

struct TShown {
    Clock::duration At;
    std::string Text;
};

// What the bridge's network thread does: Note for each message, Tick after each event and at
// least once a second.
class LogThrottleTest : public ::testing::Test {
protected:
    void Note(const std::string& Text, Clock::duration At)
    {
        if (auto Line = Throttle.Note(Text, Start + At)) {
            Shown.push_back({At, *Line});
        }
    }
    void Tick(Clock::duration At)
    {
        if (auto Line = Throttle.Tick(Start + At)) {
            Shown.push_back({At, *Line});
        }
    }

    // How many messages a shown line stands for: itself and those it says were not shown.
    static uint64_t Counted(const std::string& Line)
    {
        std::smatch Match;
        static const std::regex More(" \\((\\d+) more ignored messages? not shown\\)$");
        return 1 + (std::regex_search(Line, Match, More) ? std::stoull(Match[1]) : 0);
    }

    // An arbitrary start far from the clock's epoch.
    const Clock::time_point Start = Clock::time_point{} + 100h;
    TLogThrottle Throttle;
    std::vector<TShown> Shown;
};

TEST_F(LogThrottleTest, ABurstOfAThousandASecondShowsOneLineASecondAndCountsTheRest)
{
    constexpr int BURST_MS = 3500;
    for (int Ms = 0; Ms < BURST_MS; ++Ms) {
        Note("bad " + std::to_string(Ms), std::chrono::milliseconds(Ms));
        Tick(std::chrono::milliseconds(Ms));
    }
    for (int Ms = BURST_MS; Ms < BURST_MS + 3000; ++Ms) {
        Tick(std::chrono::milliseconds(Ms));
    }
    // At 0, 1, 2 and 3 s, and the last one held back when its second ended.
    ASSERT_EQ(Shown.size(), 5u);
    EXPECT_EQ(Shown[0].At, 0ms);
    EXPECT_EQ(Shown[0].Text, "bad 0");
    // The oldest one held back, with the count of those after it.
    EXPECT_EQ(Shown[1].Text, "bad 1 (998 more ignored messages not shown)");
    uint64_t Total = 0;
    for (size_t i = 0; i < Shown.size(); ++i) {
        SCOPED_TRACE(Shown[i].Text);
        Total += Counted(Shown[i].Text);
        if (i > 0) {
            const auto Gap = Shown[i].At - Shown[i - 1].At;
            EXPECT_GE(Gap, 1s);
            // Shown at the first tick of the new second, not a tick later.
            EXPECT_LE(Gap, 1s);
        }
    }
    EXPECT_EQ(Total, static_cast<uint64_t>(BURST_MS)) << "messages lost from the count";
    EXPECT_EQ(Shown.back().At, 4s);
}

TEST_F(LogThrottleTest, OneMessageHeldBackIsShownAloneAndTwoSayOneMore)
{
    Note("first", 0ms);
    Note("second", 10ms);
    Tick(999ms);
    EXPECT_EQ(Shown.size(), 1u) << "shown before its second was over";
    Tick(1s);
    ASSERT_EQ(Shown.size(), 2u);
    EXPECT_EQ(Shown[1].Text, "second");
    Note("third", 1500ms);
    Note("fourth", 1600ms);
    Note("fifth", 1700ms);
    Tick(2s);
    ASSERT_EQ(Shown.size(), 3u);
    EXPECT_EQ(Shown[2].Text, "third (2 more ignored messages not shown)");
    Note("sixth", 2100ms);
    Note("seventh", 2200ms);
    Tick(3s);
    ASSERT_EQ(Shown.size(), 4u);
    EXPECT_EQ(Shown[3].Text, "sixth (1 more ignored message not shown)");
}

// Minutes and hours between messages: each is shown when it comes, and a line held back is
// shown at the next tick however late that comes, and only once.
TEST_F(LogThrottleTest, AfterMinutesOrHoursOfQuietAMessageIsShownAtOnce)
{
    const Clock::duration Times[] = {0s, 1min, 61min, 25h, 25h + 1s};
    for (const auto At : Times) {
        Note("message", At);
    }
    ASSERT_EQ(Shown.size(), std::size(Times));
    for (size_t i = 0; i < Shown.size(); ++i) {
        EXPECT_EQ(Shown[i].At, Times[i]);
        EXPECT_EQ(Shown[i].Text, "message");
    }
    Note("held", 25h + 1500ms);
    Tick(30h);
    Tick(31h);
    ASSERT_EQ(Shown.size(), std::size(Times) + 1);
    EXPECT_EQ(Shown.back().At, 30h);
    EXPECT_EQ(Shown.back().Text, "held");
    // The held one's line counts as the last shown.
    Note("after", 30h + 500ms);
    EXPECT_EQ(Shown.size(), std::size(Times) + 1);
    Tick(30h + 1s);
    Note("much later", 32h);
    ASSERT_EQ(Shown.size(), std::size(Times) + 3);
    EXPECT_EQ(Shown[Shown.size() - 2].Text, "after");
    EXPECT_EQ(Shown.back().At, 32h);
    EXPECT_EQ(Shown.back().Text, "much later");
}

} // namespace
} // namespace mqtttest
