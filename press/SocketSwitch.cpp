#include "press/SocketSwitch.h"

#include <chrono>
#include <exception>
#include <thread>

#include <deviceaccess/devices/KippelVexa.h>

#include "press/PressErrors.h"

using deviceaccess::ENotConnectedException;
using deviceaccess::EResponseLostException;
using deviceaccess::KIPPEL_VEXA_DIRECTION_OUT;
using deviceaccess::TKippelVexa;

namespace {

// One release attempt. Its own failure is dropped: the caller raises the error that ended the
// press, and the next press of any program looks at the lines before it presses.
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
    // Each call sets the direction again, so a press does not rely on the set-up having reached
    // the board. Driven: the line may be true on the board.
    const auto Drive = [&IO](char Port, uint8_t Mask, bool Value, bool& Driven) {
        try {
            IO.SetPortConfiguration(Port, Mask, KIPPEL_VEXA_DIRECTION_OUT, Value);
        } catch (const EResponseLostException&) {
            Driven = true;
            throw;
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
        Drive('b', Masks.Action, true, ActionDriven);
        std::this_thread::sleep_for(std::chrono::milliseconds(SWITCH_HOLD_MS));
        Drive('a', Masks.Socket, false, SocketDriven);
        Drive('b', Masks.Action, false, ActionDriven);
    } catch (const std::exception& Error) {
        // A line may be true on the board from the first true request that went out to its
        // release's success: exactly then the press was cut short.
        const bool Reached = SocketDriven || ActionDriven;
        if (SocketDriven) {
            TryRelease(IO, 'a', Masks.Socket);
        }
        if (ActionDriven) {
            TryRelease(IO, 'b', Masks.Action);
        }
        if (Reached) {
            // Still handling Error, which the new exception keeps as its nested one.
            throw EPressCutShortException(Error.what());
        }
        throw;
    }
}
