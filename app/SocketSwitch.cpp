#include "app/SocketSwitch.h"

#include <chrono>
#include <thread>

#include "devices/KippelVexa.h"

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
    // Each call sets the direction again, so a press does not rely on the set-up having reached
    // the board.
    IO.SetPortConfiguration('a', Masks.Socket, KIPPEL_VEXA_DIRECTION_OUT, true);
    IO.SetPortConfiguration('b', Masks.Action, KIPPEL_VEXA_DIRECTION_OUT, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(SWITCH_HOLD_MS));
    IO.SetPortConfiguration('a', Masks.Socket, KIPPEL_VEXA_DIRECTION_OUT, false);
    IO.SetPortConfiguration('b', Masks.Action, KIPPEL_VEXA_DIRECTION_OUT, false);
}
