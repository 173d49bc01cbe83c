// Catches two bridges of one machine that both press each command, a second bridge that says
// nothing of the first, one bridge's stop or will that leaves the other's switches unavailable,
// and a board unplugged from its daemon that stays online until the next identity check.
#include "tests/mqtt/BridgeFixture.h"

#include <signal.h>

namespace mqtttest {
namespace {

TEST_F(BridgeTest, ASecondBridgeForTheBoardOnThisMachineExitsOneNamingTheFirst)
{
    StartBroker();
    StartBridgeOnline();
    const pid_t First = Bridge->Id();
    // The board named another way: the address the name reaches, its UID with a leading 1.
    const TRunResult Second = RunToEnd({MQTT_PATH, "--host", "127.0.0.1", "--port", std::to_string(Daemon->Port),
                                        "--uid", "1b6E", "--mqtt-host", "127.0.0.1", "--mqtt-port",
                                        std::to_string(Broker->Port())},
                                       LONG_WAIT);
    EXPECT_EQ(Second.Exit, 1) << Second.Errors;
    EXPECT_NE(Second.Errors.find("another plonder-mqtt serves board 1b6E at 127.0.0.1:"), std::string::npos)
        << Second.Errors;
    EXPECT_NE(Second.Errors.find("PID " + std::to_string(First)), std::string::npos) << Second.Errors;
    // The first one goes on as if nothing happened.
    auto Watcher = Subscribe({AVAILABILITY});
    ASSERT_TRUE(Watcher->WaitFor(AVAILABILITY, "online", LONG_WAIT));
    EXPECT_FALSE(Watcher->WaitFor(AVAILABILITY, "offline", QUIET)) << BridgeErrors();
    Publish(SetTopic('B'), "ON");
    EXPECT_TRUE(WaitForPresses(1)) << BridgeErrors();
    std::this_thread::sleep_for(QUIET);
    EXPECT_EQ(Presses().size(), 1u);
    EXPECT_EQ(StopBridge(), 0);
    // Once it is gone, the next one starts.
    StartBridgeOnline();
}

// Another machine's bridge for the same board: a bridge whose /run/lock is its own.
TEST_F(BridgeTest, WithTwoBridgesOnTwoMachinesTheStopOrWillOfOneLeavesTheOtherAvailable)
{
    StartBroker();
    StartBridgeOnline();
    const std::string OtherErrors = Directory + "/other.err";
    auto Other = std::make_unique<TChildProcess>(
        std::vector<std::string>{"unshare", "--mount", "sh", "-c",
                                 "mount -t tmpfs -o mode=1777 tmpfs /run/lock && exec \"$0\" \"$@\"", MQTT_PATH,
                                 "--port", std::to_string(Daemon->Port), "--mqtt-host", "127.0.0.1", "--mqtt-port",
                                 std::to_string(Broker->Port())},
        TChildOptions().SearchPath().Errors(TErrors::File, OtherErrors));
    ASSERT_TRUE(WaitUntil([&] { return ReadWholeFile(OtherErrors).find("set up; online") != std::string::npos; }, LONG_WAIT))
        << ReadWholeFile(OtherErrors);
    for (const int Signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(Signal == SIGTERM ? "the other stops" : "the other is killed: its will");
        auto Watcher = Subscribe({AVAILABILITY});
        ASSERT_TRUE(Watcher->WaitFor(AVAILABILITY, "online", LONG_WAIT));
        Other->Stop(Signal);
        // Its 'offline' comes, then the running bridge's 'online' again, and that stays.
        ASSERT_TRUE(Watcher->WaitFor(AVAILABILITY, "offline", LONG_WAIT)) << ReadWholeFile(OtherErrors);
        EXPECT_TRUE(Watcher->WaitFor(AVAILABILITY, "online", LONG_WAIT)) << BridgeErrors();
        EXPECT_FALSE(Watcher->WaitFor(AVAILABILITY, "offline", QUIET)) << BridgeErrors();
        auto Late = Subscribe({AVAILABILITY});
        const auto Kept = Late->Next(5s);
        ASSERT_TRUE(Kept);
        EXPECT_EQ(Kept->Payload, "online");
        if (Signal == SIGTERM) {
            // Again, to be killed this time.
            Other = std::make_unique<TChildProcess>(
                std::vector<std::string>{"unshare", "--mount", "sh", "-c",
                                         "mount -t tmpfs -o mode=1777 tmpfs /run/lock && exec \"$0\" \"$@\"",
                                         MQTT_PATH, "--port", std::to_string(Daemon->Port), "--mqtt-host",
                                         "127.0.0.1", "--mqtt-port", std::to_string(Broker->Port())},
                TChildOptions().SearchPath().Errors(TErrors::File, OtherErrors));
            ASSERT_TRUE(WaitUntil(
                [&] { return ReadWholeFile(OtherErrors).find("set up; online") != std::string::npos; }, LONG_WAIT));
        }
    }
    EXPECT_EQ(StopBridge(), 0);
}

TEST_F(BridgeTest, ABoardUnpluggedFromItsDaemonIsUnavailableAtOnceAndAvailableOnceBackAndLookedAt)
{
    StartBroker();
    StartBridgeOnline();
    auto Watcher = Subscribe({BOARD});
    ASSERT_TRUE(Watcher->WaitFor(BOARD, "online", LONG_WAIT));
    const auto Hidden = Clock::now();
    ASSERT_EQ((*Control)("hide 4000"), "ok");
    ASSERT_TRUE(Watcher->WaitFor(BOARD, "offline", LONG_WAIT)) << BridgeErrors();
    // The daemon's callback comes at once; well within a second on a loaded machine.
    EXPECT_LT(Clock::now() - Hidden, 1s) << BridgeErrors();
    const size_t Before = ReadRequests(DaemonLogPath).size();
    ASSERT_TRUE(Watcher->WaitFor(BOARD, "online", LONG_WAIT)) << BridgeErrors();
    // Back only after the identity check and the look at the lines.
    EXPECT_GE(ReadRequests(DaemonLogPath).size(), Before + 3) << "online again without asking the board";
    EXPECT_EQ(CountInErrors("is gone (unplugged?); offline"), 1u) << BridgeErrors();
    EXPECT_EQ(CountInErrors("does not answer"), 0u) << "the loss told twice\n" << BridgeErrors();
    Publish(SetTopic('A'), "ON");
    EXPECT_TRUE(WaitForPresses(1)) << BridgeErrors();
}

} // namespace
} // namespace mqtttest
