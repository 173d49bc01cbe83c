// Catches a bridge that presses a command long after it was sent: one that waited in the socket
// while the bridge did not run (stopped, frozen, swapped out), short of the keep-alive or beyond
// it, when the broker has given the connection up meanwhile.
#include "tests/mqtt/BridgeFixture.h"

#include <signal.h>

namespace mqtttest {
namespace {

struct TStall {
    const char* Name;
    std::chrono::seconds Length;
    std::chrono::seconds CommandAt;
    // What the bridge's log says of the command or of the connection it came on.
    const char* Said;
};

TEST_F(BridgeTest, ACommandThatWaitedThroughAStallOfTheBridgeIsDroppedNotPressedLate)
{
    const TStall Stalls[] = {
        {"short of the keep-alive", 10s, 2s, "dropped 'ON' on plonder/b6E/socket/C/set: it came up to "},
        {"beyond the keep-alive", 60s, 5s, "this process did not run for "},
    };
    StartBroker();
    for (const TStall& Stall : Stalls) {
        SCOPED_TRACE(Stall.Name);
        StartBridgeOnline();
        const size_t Before = Presses().size();
        auto Watcher = Subscribe({AVAILABILITY});
        ASSERT_EQ(kill(Bridge->Id(), SIGSTOP), 0);
        std::this_thread::sleep_for(Stall.CommandAt);
        Publish(SetTopic('C'), "ON");
        std::this_thread::sleep_for(Stall.Length - Stall.CommandAt);
        ASSERT_EQ(kill(Bridge->Id(), SIGCONT), 0);
        EXPECT_TRUE(WaitForBridgeLine(Stall.Said)) << BridgeErrors();
        // Back online (after a new connection, when the stall outlasted the keep-alive) and
        // still nothing pressed.
        Watcher->Seen.clear();
        ASSERT_TRUE(Watcher->WaitFor(AVAILABILITY, "online", LONG_WAIT)) << BridgeErrors();
        std::this_thread::sleep_for(QUIET);
        EXPECT_EQ(Presses().size(), Before) << "the command sent " << Stall.CommandAt.count() << " s into the stall was pressed\n"
                                            << BridgeErrors();
        // A command sent now is pressed.
        Publish(SetTopic('C'), "OFF");
        EXPECT_TRUE(WaitForPresses(Before + 1)) << BridgeErrors();
        EXPECT_EQ(StopBridge(), 0);
    }
}

} // namespace
} // namespace mqtttest
