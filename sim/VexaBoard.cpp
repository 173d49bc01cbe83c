/*
 * Models the board's two ports as bit masks and carries out requests on them. Handle checks the
 * length and, where there is one, the port letter, then reads state or passes line writes to the
 * setters, which update the masks and tell the host that lines may have changed. Two kinds of host
 * timer act later: one flips monoflop lines back, the other ends the debounce wait of a port's
 * inputs, and both can raise callbacks. The board has no locking, so requests, input changes and
 * timer actions must not run at the same time.
 */
#include "sim/VexaBoard.h"

#include <algorithm>

#include <deviceaccess/connection/Base58.h>
#include <deviceaccess/connection/IPConnection.h>
#include <deviceaccess/connection/LEConverter.h>

using deviceaccess::GetFunctionIDFromData;
using deviceaccess::IPCON_CALLBACK_ENUMERATE;
using deviceaccess::TByteArray;
using deviceaccess::detail::Base58Encode;
using deviceaccess::detail::LEConvertStringTo;
using deviceaccess::detail::LEConvertUInt16To;
using deviceaccess::detail::LEConvertUInt32From;
using deviceaccess::detail::LEConvertUInt32To;
using deviceaccess::detail::LEConvertUInt8To;

namespace {

// Request length by function ID; 0 marks an ID the board does not support.
constexpr std::array<uint8_t, 256> RequestLengths = [] {
    std::array<uint8_t, 256> L{};
    L[VEXASIM_FUNCTION_SET_PORT] = 10;
    L[VEXASIM_FUNCTION_GET_PORT] = 9;
    L[VEXASIM_FUNCTION_SET_PORT_CONFIGURATION] = 12;
    L[VEXASIM_FUNCTION_GET_PORT_CONFIGURATION] = 9;
    L[VEXASIM_FUNCTION_SET_DEBOUNCE_PERIOD] = 12;
    L[VEXASIM_FUNCTION_GET_DEBOUNCE_PERIOD] = 8;
    L[VEXASIM_FUNCTION_SET_PORT_INTERRUPT] = 10;
    L[VEXASIM_FUNCTION_GET_PORT_INTERRUPT] = 9;
    L[VEXASIM_FUNCTION_SET_PORT_MONOFLOP] = 15;
    L[VEXASIM_FUNCTION_GET_PORT_MONOFLOP] = 10;
    L[VEXASIM_FUNCTION_SET_SELECTED_VALUES] = 11;
    L[VEXASIM_FUNCTION_GET_IDENTITY] = 8;
    return L;
}();

// Takes the selected bits from Values and the rest from Old: Old 0xF0, Selection 0x0F, Values 0x05
// give 0xF5.
constexpr uint8_t Merge(uint8_t Old, uint8_t Selection, uint8_t Values)
{
    return static_cast<uint8_t>((Old & ~Selection) | (Values & Selection));
}

} // namespace

TVexaBoard::TVexaBoard(uint32_t UID, TBoardHost& Host) : UID(UID), Host(Host) {}

int TVexaBoard::PortIndex(uint8_t Letter)
{
    return Letter == 'a' ? 0 : Letter == 'b' ? 1 : -1;
}

uint8_t TVexaBoard::Level(int Port) const
{
    const TPort& P = Ports[Port];
    return Merge(P.Value, P.Direction, P.External);
}

// A set Value bit on an input is a pull-up, not a driven line, so inputs are masked out: Value
// 0x0F with Direction 0xFC gives 0x03.
uint8_t TVexaBoard::DrivenHigh(int Port) const
{
    return static_cast<uint8_t>(Ports[Port].Value & ~Ports[Port].Direction);
}

uint8_t TVexaBoard::Handle(const TByteArray& Request, TByteArray& Payload)
{
    Payload.clear();
    const uint8_t FunctionID = GetFunctionIDFromData(Request);
    const uint8_t Expected = RequestLengths[FunctionID];
    if (Expected == 0) {
        return VEXASIM_ERROR_NOT_SUPPORTED;
    }
    // The exact match keeps the fixed offsets below inside the request: a monoflop request has 15
    // bytes, and its four-byte time at offset 11 ends at byte 14.
    if (Request.size() != Expected) {
        return VEXASIM_ERROR_INVALID_PARAMETER;
    }
    if (FunctionID == VEXASIM_FUNCTION_GET_IDENTITY) {
        AppendIdentity(Payload);
        return VEXASIM_ERROR_OK;
    }
    if (FunctionID == VEXASIM_FUNCTION_SET_DEBOUNCE_PERIOD) {
        DebouncePeriod = LEConvertUInt32From(8, Request);
        return VEXASIM_ERROR_OK;
    }
    if (FunctionID == VEXASIM_FUNCTION_GET_DEBOUNCE_PERIOD) {
        Payload.resize(4);
        LEConvertUInt32To(DebouncePeriod, 0, Payload);
        return VEXASIM_ERROR_OK;
    }

    // Every other function starts with the port letter.
    const int P = PortIndex(Request[8]);
    if (P < 0) {
        return VEXASIM_ERROR_INVALID_PARAMETER;
    }
    switch (FunctionID) {
    case VEXASIM_FUNCTION_SET_PORT:
        return SetValues(P, 0xFF, Request[9]);
    case VEXASIM_FUNCTION_GET_PORT:
        Payload.push_back(Level(P));
        return VEXASIM_ERROR_OK;
    case VEXASIM_FUNCTION_SET_PORT_CONFIGURATION:
        return SetConfiguration(P, Request[9], Request[10], Request[11] != 0);
    case VEXASIM_FUNCTION_GET_PORT_CONFIGURATION:
        Payload = {Ports[P].Direction, Ports[P].Value};
        return VEXASIM_ERROR_OK;
    case VEXASIM_FUNCTION_SET_PORT_INTERRUPT: {
        TPort& Port = Ports[P];
        // Only newly enabled lines take their present level as already reported, so enabling
        // raises nothing by itself. Lines enabled before keep theirs, so a waiting change is not
        // lost. Going from mask 0x01 to 0x03 gives Enabled 0x02.
        const uint8_t Enabled = static_cast<uint8_t>(Request[9] & ~Port.InterruptMask);
        Port.Reported = Merge(Port.Reported, Enabled, Level(P));
        Port.InterruptMask = Request[9];
        return VEXASIM_ERROR_OK;
    }
    case VEXASIM_FUNCTION_GET_PORT_INTERRUPT:
        Payload.push_back(Ports[P].InterruptMask);
        return VEXASIM_ERROR_OK;
    case VEXASIM_FUNCTION_SET_PORT_MONOFLOP:
        return SetMonoflop(P, Request[9], Request[10], LEConvertUInt32From(11, Request));
    case VEXASIM_FUNCTION_GET_PORT_MONOFLOP: {
        const uint8_t Pin = Request[9];
        if (Pin > 7) {
            return VEXASIM_ERROR_INVALID_PARAMETER;
        }
        const TMonoflop& M = Ports[P].Monoflops[Pin];
        uint32_t Remaining = 0;
        if (M.Active) {
            const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(M.End - Host.Now()).count();
            // An overdue timer would give a negative rest, so it is held at 0. Parts of a
            // millisecond are dropped: 379.6 ms left reads 379.
            Remaining = static_cast<uint32_t>(std::clamp<int64_t>(Left, 0, M.Time));
        }
        Payload.resize(9);
        LEConvertUInt8To(M.Value ? 1 : 0, 0, Payload);
        LEConvertUInt32To(M.Time, 1, Payload);
        LEConvertUInt32To(Remaining, 5, Payload);
        return VEXASIM_ERROR_OK;
    }
    case VEXASIM_FUNCTION_SET_SELECTED_VALUES:
        return SetValues(P, Request[9], Request[10]);
    default:
        return VEXASIM_ERROR_NOT_SUPPORTED;
    }
}

uint8_t TVexaBoard::SetValues(int P, uint8_t Selection, uint8_t Values)
{
    // Cancelling first keeps an older monoflop from flipping a line after this write has set it.
    CancelMonoflops(P, Selection);
    Ports[P].Value = Merge(Ports[P].Value, Selection, Values);
    WatchInterrupts(P);
    Host.LinesChanged();
    return VEXASIM_ERROR_OK;
}

uint8_t TVexaBoard::SetConfiguration(int P, uint8_t Selection, uint8_t Direction, bool Value)
{
    // Checked before anything changes, so a bad direction leaves monoflops and lines as they were.
    if (Direction != 'i' && Direction != 'o') {
        return VEXASIM_ERROR_INVALID_PARAMETER;
    }
    CancelMonoflops(P, Selection);
    TPort& Port = Ports[P];
    Port.Direction = Merge(Port.Direction, Selection, Direction == 'i' ? 0xFF : 0x00);
    Port.Value = Merge(Port.Value, Selection, Value ? 0xFF : 0x00);
    WatchInterrupts(P);
    Host.LinesChanged();
    return VEXASIM_ERROR_OK;
}

uint8_t TVexaBoard::SetMonoflop(int P, uint8_t Selection, uint8_t Values, uint32_t Time)
{
    TPort& Port = Ports[P];
    // A monoflop only makes sense on a line the board drives.
    Selection = static_cast<uint8_t>(Selection & ~Port.Direction);
    if (Selection == 0) {
        return VEXASIM_ERROR_OK;
    }
    const auto End = Host.Now() + std::chrono::milliseconds(Time);
    // Counting up before use starts groups at 1, so the default 0 matches no request. A line taken
    // over by a later request carries the new number, and the older group leaves it alone.
    const uint64_t Group = ++MonoflopGroups;
    for (int Pin = 0; Pin < 8; ++Pin) {
        if (Selection & (1 << Pin)) {
            TMonoflop& M = Port.Monoflops[Pin];
            M.Value = (Values >> Pin) & 1;
            M.Time = Time;
            M.End = End;
            M.Group = Group;
            M.Active = true;
            M.Timer = Host.Start(std::chrono::milliseconds(Time), [this, P, Group] { ExpireMonoflop(P, Group); });
        }
    }
    // Inputs were removed from Selection, and only inputs are watched for interrupts, so no
    // interrupt check is needed here.
    Port.Value = Merge(Port.Value, Selection, Values);
    Host.LinesChanged();
    return VEXASIM_ERROR_OK;
}

// The first of the group's timers to run ends the monoflop on all its lines.
void TVexaBoard::ExpireMonoflop(int P, uint64_t Group)
{
    TPort& Port = Ports[P];
    uint8_t Done = 0;
    for (int Pin = 0; Pin < 8; ++Pin) {
        TMonoflop& M = Port.Monoflops[Pin];
        if (M.Active && M.Group == Group) {
            M.Active = false;
            // One of these timers is the one whose action is running now, so the host must allow a
            // timer to be destroyed from inside its own action.
            M.Timer.reset();
            Done = static_cast<uint8_t>(Done | (1 << Pin));
        }
    }
    if (Done == 0) {
        return;
    }
    // Flipping gives the opposite of the monoflop's value, because a write to the line in between
    // would have cancelled it. With Value 0x05 and Done 0x01 the result is 0x04.
    Port.Value = static_cast<uint8_t>(Port.Value ^ Done);
    Host.LinesChanged();
    Host.RaiseCallback(Callback(VEXASIM_CALLBACK_MONOFLOP_DONE, P, Done, Port.Value));
}

void TVexaBoard::CancelMonoflops(int P, uint8_t Selection)
{
    for (int Pin = 0; Pin < 8; ++Pin) {
        if (Selection & (1 << Pin)) {
            TMonoflop& M = Ports[P].Monoflops[Pin];
            M.Active = false;
            M.Timer.reset();
        }
    }
}

void TVexaBoard::SetInputLevels(int P, uint8_t Mask, uint8_t Levels)
{
    Ports[P].External = Merge(Ports[P].External, Mask, Levels);
    WatchInterrupts(P);
}

// A changed watched input waits out the debounce period; what still differs then is reported once.
void TVexaBoard::WatchInterrupts(int P)
{
    TPort& Port = Ports[P];
    const uint8_t Watched = Port.InterruptMask & Port.Direction;
    // One wait serves the whole port, and later changes neither restart nor lengthen it. A line
    // back at its reported level when the wait ends causes no callback.
    if (Port.Debounce || ((Level(P) ^ Port.Reported) & Watched) == 0) {
        return;
    }
    Port.Debounce = Host.Start(std::chrono::milliseconds(DebouncePeriod), [this, P] { FireInterrupt(P); });
}

void TVexaBoard::FireInterrupt(int P)
{
    TPort& Port = Ports[P];
    // Freed before the callback so that the next change can start a new wait; while it is set,
    // WatchInterrupts returns at once.
    Port.Debounce.reset();
    const uint8_t Now = Level(P);
    // Mask and direction are read again here, so a line no longer watched is left out. Reported
    // 0xFF, Now 0xFE and mask 0x01 on an input give Changed 0x01.
    const uint8_t Changed = (Now ^ Port.Reported) & Port.InterruptMask & Port.Direction;
    Port.Reported = Now;
    if (Changed != 0) {
        Host.RaiseCallback(Callback(VEXASIM_CALLBACK_INTERRUPT, P, Changed, Now));
    }
}

TByteArray TVexaBoard::Callback(uint8_t CallbackID, int P, uint8_t Mask, uint8_t Values) const
{
    TByteArray Packet(11, 0);
    LEConvertUInt32To(UID, 0, Packet);
    Packet[4] = 11;
    Packet[5] = CallbackID;
    Packet[8] = P == 0 ? 'a' : 'b';
    Packet[9] = Mask;
    Packet[10] = Values;
    return Packet;
}

// uid text 8, connected uid text 8, position, hardware version 3, firmware version 3, identifier 2
void TVexaBoard::AppendIdentity(TByteArray& Payload) const
{
    // The fields add up to 8 + 8 + 1 + 3 + 3 + 2 = 25. Bytes not set below stay zero, the
    // connected uid at 8 to 15 among them.
    TByteArray Identity(25, 0);
    LEConvertStringTo(Base58Encode(UID), 0, 8, Identity);
    Identity[16] = 'a';
    Identity[17] = 1;
    Identity[20] = 2;
    Identity[22] = 3;
    LEConvertUInt16To(VEXASIM_DEVICE_IDENTIFIER, 23, Identity);
    Payload.insert(Payload.end(), Identity.begin(), Identity.end());
}

TByteArray TVexaBoard::EnumerateCallback(uint8_t EnumerationType) const
{
    TByteArray Packet(8, 0);
    LEConvertUInt32To(UID, 0, Packet);
    // 8 header bytes, 25 of identity and the enumeration type make 34.
    Packet[4] = 34;
    Packet[5] = IPCON_CALLBACK_ENUMERATE;
    AppendIdentity(Packet);
    Packet.push_back(EnumerationType);
    return Packet;
}
