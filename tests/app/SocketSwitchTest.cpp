// Catches a switching command that presses the wrong line, or any line at all for a socket or
// state that does not exist.
#include <gtest/gtest.h>

#include "app/SocketSwitch.h"

namespace {

TEST(SocketSwitch, EachButtonPressesItsSocketAndActionLine)
{
    struct Case { char Device; int32_t State; uint8_t Socket; uint8_t Action; };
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

} // namespace
