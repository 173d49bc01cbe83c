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

void PressSwitch(TKippelVexa& IO, char Device, int32_t State)
{
    const TSwitchMasks Masks = ComputeSwitchMasks(Device, State);
    // Which lines were asked to go true. A request that raised may still have reached the
    // board (a confirmation that timed out), so a line counts from the moment it is asked for.
    bool SocketDriven = false;
    bool ActionDriven = false;
    try {
        // Each call sets the direction again, so a press does not rely on the set-up having
        // reached the board.
        SocketDriven = true;
        IO.SetPortConfiguration('a', Masks.Socket, KIPPEL_VEXA_DIRECTION_OUT, true);
        ActionDriven = true;
        IO.SetPortConfiguration('b', Masks.Action, KIPPEL_VEXA_DIRECTION_OUT, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(SWITCH_HOLD_MS));
        IO.SetPortConfiguration('a', Masks.Socket, KIPPEL_VEXA_DIRECTION_OUT, false);
        SocketDriven = false;
        IO.SetPortConfiguration('b', Masks.Action, KIPPEL_VEXA_DIRECTION_OUT, false);
        ActionDriven = false;
    } catch (...) {
        if (SocketDriven) {
            TryRelease(IO, 'a', Masks.Socket);
        }
        if (ActionDriven) {
            TryRelease(IO, 'b', Masks.Action);
        }
        throw;
    }
}
