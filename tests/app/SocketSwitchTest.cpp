// Catches a switching command that presses the wrong line, or any line at all for a socket or
// state that does not exist, and a set-up or press that sends other calls, in another order or
// without its hold, than the window and plonder-switch rely on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/SocketSwitch.h"
#include "connection/IPConnection.h"
#include "devices/KippelVexa.h"

namespace {

using Clock = std::chrono::steady_clock;

// Records each SetPortConfiguration call instead of sending it; FailAt makes that call raise.
class TRecordingVexa : public TKippelVexa {
public:
    explicit TRecordingVexa(TIPConnection& IPCon) : TKippelVexa("b6E", IPCon) {}

    void SetPortConfiguration(char Port, uint8_t SelectionMask, char Direction, bool Value) override
    {
        if (static_cast<int>(Calls.size()) == FailAt) {
            throw ENotConnectedException("Not connected");
        }
        char Text[32];
        std::snprintf(Text, sizeof Text, "%c %02X %c %d", Port, SelectionMask, Direction, Value ? 1 : 0);
        Calls.emplace_back(Text);
        Times.push_back(Clock::now());
    }

    int FailAt = -1;
    std::vector<std::string> Calls;
    std::vector<Clock::time_point> Times;
};

TEST(SocketSwitch, EachButtonPressesItsSocketAndActionLine)
{
    struct Case {
        char Device;
        int32_t State;
        uint8_t Socket;
        uint8_t Action;
    };
    const Case Cases[] = {
        {'a', 1, 0x01, 0x02}, {'a', 0, 0x01, 0x01}, {'b', 1, 0x02, 0x02}, {'b', 0, 0x02, 0x01},
        {'c', 1, 0x04, 0x02}, {'c', 0, 0x04, 0x01}, {'d', 1, 0x08, 0x02}, {'d', 0, 0x08, 0x01},
    };
    for (const Case& c : Cases) {
        const TSwitchMasks Masks = ComputeSwitchMasks(c.Device, c.State);
        EXPECT_EQ(Masks.Socket, c.Socket) << c.Device << c.State;
        EXPECT_EQ(Masks.Action, c.Action) << c.Device << c.State;
    }
}

TEST(SocketSwitch, UnknownSocketsAndStatesAreRefused)
{
    const std::pair<char, int32_t> Cases[] = {{'e', 1}, {'A', 1}, {'`', 0}, {'a', 2}, {'a', -1}, {'d', 8}};
    for (const auto& [Device, State] : Cases) {
        EXPECT_THROW(ComputeSwitchMasks(Device, State), Exception) << Device << State;
    }
}

TEST(SocketSwitch, SetUpMakesTheSixLinesOutputsAtFalseInOrder)
{
    TIPConnection IPCon;
    TRecordingVexa IO(IPCon);
    ConfigureSwitchLines(IO);
    EXPECT_EQ(IO.Calls,
              (std::vector<std::string>{"a 01 o 0", "a 02 o 0", "a 04 o 0", "a 08 o 0", "b 01 o 0", "b 02 o 0"}));
}

TEST(SocketSwitch, PressHoldsSocketAndActionLineThenReleasesThemInTheSameOrder)
{
    TIPConnection IPCon;
    TRecordingVexa IO(IPCon);
    PressSwitch(IO, 'c', 1);
    ASSERT_EQ(IO.Calls, (std::vector<std::string>{"a 04 o 1", "b 02 o 1", "a 04 o 0", "b 02 o 0"}));
    EXPECT_GE(IO.Times[2] - IO.Times[1], std::chrono::milliseconds(SWITCH_HOLD_MS));
}

TEST(SocketSwitch, AFailedCallEndsThePressThere)
{
    TIPConnection IPCon;
    {
        TRecordingVexa IO(IPCon);
        IO.FailAt = 1;
        EXPECT_THROW(PressSwitch(IO, 'a', 0), ENotConnectedException);
        EXPECT_EQ(IO.Calls, (std::vector<std::string>{"a 01 o 1"}));
    }
    TRecordingVexa IO(IPCon);
    EXPECT_THROW(PressSwitch(IO, 'e', 1), Exception);
    EXPECT_TRUE(IO.Calls.empty());
}

} // namespace
