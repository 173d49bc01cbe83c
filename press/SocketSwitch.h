#pragma once

#include <cstdint>
#include <string>

#include <deviceaccess/connection/Exceptions.h>

namespace deviceaccess {
class TKippelVexa;
}

// The switching hardware behind the Vexa board, shared by every program that switches sockets
// so that they all send the same requests.

// How long a switching command holds its two lines.
inline constexpr int SWITCH_HOLD_MS = 300;

// Lines a0..a3 select sockets A..D; lines b0 and b1 the action Off and On.
struct TSwitchMasks {
    uint8_t Socket;
    uint8_t Action;
};

// Raises Exception for a socket other than 'a' to 'd' or a state other than 0 or 1, before
// anything is sent: a shifted mask would otherwise press a line that is wired to nothing or,
// cut to 8 bits, no line at all.
inline TSwitchMasks ComputeSwitchMasks(char Device, int32_t State)
{
    if (Device < 'a' || Device > 'd' || (State != 0 && State != 1)) {
        throw deviceaccess::Exception("Cannot switch socket '" + std::string(1, Device) + "' to state " + std::to_string(State));
    }
    const int32_t NumDevice = Device - 'a';
    return {static_cast<uint8_t>(1u << NumDevice), static_cast<uint8_t>(1u << State)};
}

// Makes a0 to a3, b0 and b1 outputs at false: six SetPortConfiguration calls, one line each,
// in that order. This also releases any of them that is held.
void ConfigureSwitchLines(deviceaccess::TKippelVexa& IO);

// Presses socket Device ('a' to 'd') with the Off (State 0) or On (State 1) line: both lines
// true, socket line first, a 300 ms hold on the calling thread, both false in the same order.
// Four SetPortConfiguration calls; whether they wait for the board's confirmation is the device's
// setting. When one of them raises, the press tries once to release each line it may have driven
// true, each attempt on its own, and then raises (see press/PressErrors.h):
// - the original error when nothing reached the board: the first true request raised a plain
//   ENotConnectedException, which the connection raises before writing or when the write fails
//   (the daemon drops a packet cut short);
// - otherwise EPressCutShortException, with the original error nested: the request was written,
//   and a lost answer (EResponseLostException), a confirmation that timed out or a board's error
//   may each follow a request the board applied.
// Programs press through TBoardPress, which looks at the lines first and holds the press lock.
void PressSwitch(deviceaccess::TKippelVexa& IO, char Device, int32_t State);
