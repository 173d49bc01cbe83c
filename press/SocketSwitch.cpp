#include "press/SocketSwitch.h"

#include <chrono>
#include <exception>
#include <thread>

#include "devices/KippelVexa.h"

namespace {

// One release attempt. Its own failure is dropped: the caller raises the error that ended the
// press, and the lines count as possibly held until the next set-up anyway.
void TryRelease(TKippelVexa& IO, char Port, uint8_t Mask) noexcept
{
    try {
        IO.SetPortConfiguration(Port, Mask, KIPPEL_VEXA_DIRECTION_OUT, false);
    } catch (...) {
    }
}

} // namespace

void ConfigureSwitchLines(TKippelVexa& IO)
{
    for (const uint8_t Line : {0x01, 0x02, 0x04, 0x08}) {
        IO.SetPortConfiguration('a', Line, KIPPEL_VEXA_DIRECTION_OUT, false);
    }
    for (const uint8_t Line : {0x01, 0x02}) {
        IO.SetPortConfiguration('b', Line, KIPPEL_VEXA_DIRECTION_OUT, false);
    }
}

void PressSwitch(TKippelVexa& IO, char Device, int32_t State, bool& LinesMayBeTrue)
{
    const TSwitchMasks Masks = ComputeSwitchMasks(Device, State);
    // Each call sets the direction again, so a press does not rely on the set-up having reached
    // the board.
    const auto Drive = [&IO](char Port, uint8_t Mask, bool Value, bool& Driven) {
        try {
            IO.SetPortConfiguration(Port, Mask, KIPPEL_VEXA_DIRECTION_OUT, Value);
        } catch (const ENotConnectedException&) {
            throw;
        } catch (...) {
            Driven = true;
            throw;
        }
        Driven = Value;
    };
    bool SocketDriven = false;
    bool ActionDriven = false;
    try {
        Drive('a', Masks.Socket, true, SocketDriven);
        LinesMayBeTrue = true;
        Drive('b', Masks.Action, true, ActionDriven);
        std::this_thread::sleep_for(std::chrono::milliseconds(SWITCH_HOLD_MS));
        Drive('a', Masks.Socket, false, SocketDriven);
        Drive('b', Masks.Action, false, ActionDriven);
    } catch (...) {
        LinesMayBeTrue = LinesMayBeTrue || SocketDriven || ActionDriven;
        if (SocketDriven) {
            TryRelease(IO, 'a', Masks.Socket);
        }
        if (ActionDriven) {
            TryRelease(IO, 'b', Masks.Action);
        }
        throw;
    }
}
