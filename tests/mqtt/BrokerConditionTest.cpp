// Catches a broker condition that tells an outage wrongly: a line per attempt, a reason change not
// told, a count of attempts one short or one over, a duration in the wrong unit (seconds,
// minutes, hours), an end told as "again" before the first connection, or a level that hides a
// refused login among the warnings. On a clock of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "mqtt/BrokerCondition.h"

namespace mqtttest {
namespace {

using namespace std::chrono_literals;
using Clock = TBrokerCondition::Clock;
using ELevel = TBrokerCondition::ELevel;

const Clock::time_point START = Clock::time_point{} + 100h;

TEST(BrokerCondition, DurationsAreSecondsThenMinutesThenHoursAndMinutes)
{
    const struct {
        Clock::duration Length;
        const char* Said;
    } Cases[] = {
        {0s, "0 s"},
        {999ms, "0 s"},
        {45s, "45 s"},
        {119s + 999ms, "119 s"},
        {120s, "2 min"},
        {3599s, "59 min"},
        {119min + 59s, "119 min"},
        {120min, "2 h 0 min"},
        {2h + 5min + 59s, "2 h 5 min"},
        {26h + 59min, "26 h 59 min"},
        {24h * 40, "960 h 0 min"},
    };
    for (const auto& Case : Cases) {
        EXPECT_EQ(TBrokerCondition::Duration(Case.Length), Case.Said)
            << std::chrono::duration_cast<std::chrono::milliseconds>(Case.Length).count() << " ms";
    }
}

TEST(BrokerCondition, AnOutageIsToldWhenItBeginsWhenItsReasonChangesAndWhenItEnds)
{
    TBrokerCondition Condition("broker:1883");
    // The first connection at the first attempt: nothing to add.
    EXPECT_EQ(Condition.Connected(START)->Text, "connected to the broker at broker:1883");

    const auto Lost = Condition.Lost("the connection was lost", START + 1h);
    EXPECT_EQ(Lost.Level, ELevel::Warning);
    EXPECT_EQ(Lost.Text, "lost the broker at broker:1883: the connection was lost; trying again");
    // Attempts that fail as the connection did say nothing more; one that fails otherwise does.
    EXPECT_FALSE(Condition.AttemptFailed("the connection was lost", false, START + 1h + 1s));
    const auto Refused = Condition.AttemptFailed("connection refused", false, START + 1h + 3s);
    ASSERT_TRUE(Refused);
    EXPECT_EQ(Refused->Level, ELevel::Warning);
    EXPECT_EQ(Refused->Text, "still cannot connect to the broker at broker:1883, now: connection refused");
    for (int Attempt = 0; Attempt < 200; ++Attempt) {
        EXPECT_FALSE(Condition.AttemptFailed("connection refused", false, START + 1h + 7s + Attempt * 30s));
    }
    // A reason only the user can mend is an error.
    const auto Login = Condition.AttemptFailed("the broker refused the login: not authorised", true, START + 3h);
    ASSERT_TRUE(Login);
    EXPECT_EQ(Login->Level, ELevel::Error);
    EXPECT_EQ(Login->Text,
              "still cannot connect to the broker at broker:1883, now: the broker refused the login: not authorised");
    // 1 + 1 + 200 + 1 failed attempts, then the one that connected.
    const auto Back = Condition.Connected(START + 3h + 5min + 30s);
    // The end of an outage, shown by journalctl -p notice with its start.
    EXPECT_EQ(Back->Level, ELevel::Notice);
    EXPECT_EQ(Back->Text, "connected to the broker at broker:1883 again after 2 h 5 min, 204 attempts");

    // The next outage counts afresh: lost, and back at the first attempt a second later.
    Condition.Lost("the connection was lost", START + 4h);
    EXPECT_EQ(Condition.Connected(START + 4h + 1s)->Text,
              "connected to the broker at broker:1883 again after 1 s, 1 attempt");
}

TEST(BrokerCondition, ABrokerThatIsNotThereAtTheStartIsToldOnceAndItsEndWithoutAgain)
{
    TBrokerCondition Condition("broker:1883");
    const auto Began = Condition.AttemptFailed("connection refused", false, START);
    ASSERT_TRUE(Began);
    EXPECT_EQ(Began->Level, ELevel::Warning);
    EXPECT_EQ(Began->Text, "cannot connect to the broker at broker:1883: connection refused; trying again");
    // 1, 2, 4, 8, 16, 30, 30 ... s later, for three minutes.
    EXPECT_FALSE(Condition.AttemptFailed("connection refused", false, START + 1s));
    EXPECT_FALSE(Condition.AttemptFailed("connection refused", false, START + 3s));
    EXPECT_FALSE(Condition.AttemptFailed("connection refused", false, START + 7s));
    const auto Back = Condition.Connected(START + 3min + 20s);
    EXPECT_EQ(Back->Text, "connected to the broker at broker:1883 after 3 min, 5 attempts");

    // A certificate that does not verify, from the first attempt on: an error at once.
    TBrokerCondition Tls("broker:8883");
    const auto Failed = Tls.AttemptFailed("TLS failed: certificate verify failed", true, START);
    ASSERT_TRUE(Failed);
    EXPECT_EQ(Failed->Level, ELevel::Error);
    EXPECT_EQ(Tls.Connected(START + 45s)->Text, "connected to the broker at broker:8883 after 45 s, 2 attempts");
}

// A broker that drops each connection right after the login: the first drop is a loss, the
// second the condition, the rest (and their logins) nothing, until a connection lasts.
TEST(BrokerCondition, DropsRightAfterTheLoginAreOneConditionToldOnceAndItsEnd)
{
    TBrokerCondition Condition("broker:1883");
    ASSERT_TRUE(Condition.Connected(START));
    const auto First = Condition.LostEarly("the connection was lost", START + 1s);
    ASSERT_TRUE(First);
    EXPECT_EQ(First->Text, "lost the broker at broker:1883: the connection was lost; trying again");
    EXPECT_TRUE(Condition.Connected(START + 2s));
    const auto Second = Condition.LostEarly("the connection was lost", START + 2s);
    ASSERT_TRUE(Second);
    EXPECT_EQ(Second->Level, ELevel::Error);
    EXPECT_EQ(Second->Text, "the broker at broker:1883 drops the connection right after the login (the connection was "
                            "lost), 2 times in a row; the broker's log says why; trying again, less and less often");
    for (int Drop = 3; Drop <= 14; ++Drop) {
        EXPECT_FALSE(Condition.Connected(START + Drop * 30s)) << Drop;
        EXPECT_FALSE(Condition.LostEarly("the connection was lost", START + Drop * 30s + 1s)) << Drop;
    }
    EXPECT_FALSE(Condition.Connected(START + 8min));
    const auto End = Condition.Lasted(START + 9min);
    ASSERT_TRUE(End);
    EXPECT_EQ(End->Level, ELevel::Notice);
    EXPECT_EQ(End->Text, "the broker at broker:1883 keeps the connection again, after 14 drops right after the login "
                         "in 8 min");
    // A connection that lasted after a single early drop ends nothing that was told.
    Condition.LostEarly("the connection was lost", START + 10min);
    ASSERT_TRUE(Condition.Connected(START + 10min + 1s));
    EXPECT_FALSE(Condition.Lasted(START + 11min + 1s));
}

} // namespace
} // namespace mqtttest
