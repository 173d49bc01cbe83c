// Catches a bridge that a broker dropping each connection right after the login (here: a
// discovery config larger than the broker's max_packet_size) makes reconnect every second for
// ever, with two log lines each time and nothing that says why.
#include "tests/mqtt/BridgeFixture.h"

namespace mqtttest {
namespace {

TEST_F(BridgeTest, ABrokerThatDropsEachLoginIsOneConditionAndTriedLessAndLessOften)
{
    TBrokerSettings Settings;
    Settings.ExtraLines = {"max_packet_size 512"};
    StartBroker(Settings);
    StartBridge();
    constexpr auto WATCHED = 70s;
    std::this_thread::sleep_for(WATCHED);
    // The bridge's logins, as the broker logs each.
    const std::string Log = ReadWholeFile(Broker->LogPath());
    std::vector<size_t> Logins;
    for (size_t At = Log.find("New client connected"); At != std::string::npos;
         At = Log.find("New client connected", At + 1)) {
        Logins.push_back(At);
    }
    // 1, 2, 4, 8, 16 and 30 s apart: attempts at 0, 1, 3, 7, 15, 31 and 61 s; one more for load,
    // where a back-off that starts over at each login would make about 70.
    EXPECT_GE(Logins.size(), 5u) << ReadWholeFile(Broker->LogPath());
    EXPECT_LE(Logins.size(), 8u) << BridgeErrors();
    const std::string Errors = BridgeErrors();
    const size_t Lines = static_cast<size_t>(std::count(Errors.begin(), Errors.end(), '\n'));
    // The first login and its loss, the second login, the condition, the board's set-up.
    EXPECT_LE(Lines, 6u) << Errors;
    EXPECT_EQ(CountInErrors("drops the connection right after the login"), 1u) << Errors;
    EXPECT_EQ(CountInErrors("the broker's log says why"), 1u) << Errors;
    EXPECT_EQ(StopBridge(), 0);
}

} // namespace
} // namespace mqtttest
