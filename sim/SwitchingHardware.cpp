/*
 * Derives key presses from line levels and keeps the state of four sockets. Update has two states:
 * idle until a socket line and an action line are high together, then pressed until either group
 * is all low. Only that release changes the sockets and returns a press.
 */
#include "sim/SwitchingHardware.h"

std::string TSwitchingHardware::TPress::SocketLetters() const
{
    std::string Letters;
    for (int i = 0; i < 4; ++i) {
        if (Sockets & (1 << i)) {
            Letters += static_cast<char>('A' + i);
        }
    }
    return Letters;
}

std::string TSwitchingHardware::TPress::ActionName() const
{
    return Actions == 0x01 ? "Off" : Actions == 0x02 ? "On" : "On+Off";
}

std::optional<TSwitchingHardware::TPress> TSwitchingHardware::Update(uint8_t PortA, uint8_t PortB,
                                                                     TClock::time_point Now)
{
    const uint8_t Sockets = PortA & 0x0F;
    const uint8_t Actions = PortB & 0x03;
    const bool Down = Sockets != 0 && Actions != 0;
    if (!Pressed) {
        if (Down) {
            Pressed = true;
            Current = TPress{Sockets, Actions, {}};
            Since = Now;
        }
        return std::nullopt;
    }
    if (Down) {
        // Lines add up over the whole press: A with On, joined later by B, ends as Sockets 0x03
        // and switches both. If Off joins as well, Actions becomes 0x03 and the press is returned
        // without being applied.
        Current.Sockets |= Sockets;
        Current.Actions |= Actions;
        return std::nullopt;
    }
    Pressed = false;
    Current.Hold = std::chrono::duration_cast<std::chrono::milliseconds>(Now - Since);
    if (Current.Applied()) {
        for (int i = 0; i < 4; ++i) {
            if (Current.Sockets & (1 << i)) {
                States[static_cast<size_t>(i)] = Current.Actions == 0x02;
            }
        }
    }
    return Current;
}

std::string TSwitchingHardware::Describe() const
{
    std::string Text;
    for (size_t i = 0; i < 4; ++i) {
        Text += static_cast<char>('A' + i);
        Text += States[i] ? " ON " : " off";
        if (i < 3) {
            Text += "  ";
        }
    }
    return Text;
}
