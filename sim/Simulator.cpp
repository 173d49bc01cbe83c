/*
 * Answers one framed packet at a time for a single board and lets faults bend the reply.
 * HandlePacket logs the packet, has the board carry out the request, then builds the response from
 * the request's own header. Output changes come back from the board through LinesChanged, during a
 * request or from a timer, and pass to the environment and the switching hardware. Payload and
 * Response are reused between packets, so their contents last only until the next one.
 */
#include "sim/Simulator.h"

#include <deviceaccess/connection/IPConnection.h>
#include <deviceaccess/connection/LEConverter.h>

using deviceaccess::GetFunctionIDFromData;
using deviceaccess::GetResponseExpectedFromData;
using deviceaccess::GetUIDFromData;
using deviceaccess::IPCON_FUNCTION_ENUMERATE;
using deviceaccess::IPCON_HEADER_LENGTH;
using deviceaccess::IPCON_MAX_PACKET_LENGTH;
using deviceaccess::TByteArray;

TSimulator::TSimulator(uint32_t UID, TSimEnvironment& Environment, TPacketLog* Log)
    : Environment(Environment),
      Log(Log),
      VexaBoard(UID, *this)
{
    Payload.reserve(IPCON_MAX_PACKET_LENGTH);
    Response.reserve(IPCON_MAX_PACKET_LENGTH);
}

void TSimulator::LinesChanged()
{
    Environment.LinesDriven(VexaBoard.DrivenHigh(0), VexaBoard.DrivenHigh(1));
    const auto Press = Hardware.Update(VexaBoard.DrivenHigh(0), VexaBoard.DrivenHigh(1), Environment.Now());
    if (Press) {
        Environment.Pressed(*Press);
    }
}

void TSimulator::Append(uint32_t Client, std::span<const uint8_t> Packet, TByteArray& Out)
{
    Out.insert(Out.end(), Packet.begin(), Packet.end());
    if (Log) {
        Log->Packet("out", Client, Packet);
    }
}

void TSimulator::HandlePacket(uint32_t Client, const TByteArray& Packet, TByteArray& Out)
{
    if (Log) {
        Log->Packet("in", Client, Packet);
    }
    const uint32_t UID = GetUIDFromData(Packet);
    const uint8_t FunctionID = GetFunctionIDFromData(Packet);
    const bool Hidden = Environment.Now() < CurrentFaults.HiddenUntil;
    // Enumeration is taken before the UID check, so it is answered whatever UID the packet
    // carries.
    if (FunctionID == IPCON_FUNCTION_ENUMERATE) {
        if (!Hidden) {
            Append(Client, VexaBoard.EnumerateCallback(), Out);
        }
        return;
    }
    if (UID != VexaBoard.GetUID() || Hidden) {
        return; // nothing answers for a device that isn't there, nor for the daemon's probe
    }

    // The board runs the request before the reply is decided, so a muted or unexpected response
    // still leaves the request applied.
    uint8_t ErrorCode = VexaBoard.Handle(Packet, Payload);
    const bool Expected = GetResponseExpectedFromData(Packet);
    if ((!Expected && !CurrentFaults.AlwaysAnswer) || CurrentFaults.Mute) {
        return;
    }
    if (CurrentFaults.ErrorCode >= 0) {
        ErrorCode = static_cast<uint8_t>(CurrentFaults.ErrorCode);
    }
    if (ErrorCode != 0) {
        Payload.clear(); // an error response is the header alone, under the error fault too
    }
    Response.assign(Packet.begin(), Packet.begin() + IPCON_HEADER_LENGTH);
    Response[4] = static_cast<uint8_t>(IPCON_HEADER_LENGTH + Payload.size());
    // Keeps the sequence number and the response-expected bit, the upper five bits: 0x1B becomes
    // 0x18.
    Response[6] &= 0xF8;
    Response[7] = static_cast<uint8_t>(ErrorCode << 6);
    Response.insert(Response.end(), Payload.begin(), Payload.end());
    Append(Client, Response, Out);
}
