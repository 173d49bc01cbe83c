/*
 * Builds the bytes of test packets: an eight-byte header followed by the payload. TPacket collects
 * the header's values through setters that return the object, so calls can be chained, and Bytes
 * lays them out. The free functions are shorthands over it, and return a TByteArray through its
 * conversion operator.
 */
#include "tests/support/Packets.h"

#include <utility>

using deviceaccess::TByteArray;

TPacket::TPacket(uint8_t FunctionID_, TByteArray Payload_) : FunctionID(FunctionID_), Payload(std::move(Payload_)) {}

TPacket& TPacket::UID(uint32_t Value)
{
    ToUID = Value;
    return *this;
}

TPacket& TPacket::Sequence(uint8_t Value)
{
    SequenceNumber = Value;
    return *this;
}

TPacket& TPacket::ResponseExpected(bool Value)
{
    Expected = Value;
    return *this;
}

TPacket& TPacket::ErrorCode(uint8_t Value)
{
    Error = Value;
    return *this;
}

TPacket& TPacket::Length(uint8_t Value)
{
    // Changes just the header byte; the payload keeps its real size.
    LengthByte = Value;
    return *this;
}

// The header is written out here rather than with the library's converters, which some tests
// check against it.
TByteArray TPacket::Bytes() const
{
    // The UID goes lowest byte first: 33968 is 0x84B0, sent as B0 84 00 00. The sequence number
    // fills the upper four bits of its byte, so 3 with a response expected gives 0x38. The error
    // code fills the top two bits of the last byte: 1 gives 0x40.
    TByteArray Packet = {static_cast<uint8_t>(ToUID),
                         static_cast<uint8_t>(ToUID >> 8),
                         static_cast<uint8_t>(ToUID >> 16),
                         static_cast<uint8_t>(ToUID >> 24),
                         LengthByte.value_or(static_cast<uint8_t>(8 + Payload.size())),
                         FunctionID,
                         static_cast<uint8_t>(SequenceNumber << 4 | (Expected ? 0x08 : 0)),
                         static_cast<uint8_t>(Error << 6)};
    Packet.insert(Packet.end(), Payload.begin(), Payload.end());
    return Packet;
}

TByteArray Request(uint8_t FunctionID, const TByteArray& Payload, bool ResponseExpected, uint8_t Sequence, uint32_t UID)
{
    return TPacket(FunctionID, Payload).UID(UID).Sequence(Sequence).ResponseExpected(ResponseExpected);
}

TByteArray ResponseTo(const TByteArray& Request, const TByteArray& Payload, uint8_t ErrorCode)
{
    // Request needs at least seven bytes. The fourth is widened before its shift, which could
    // otherwise reach the sign bit of an int.
    const uint32_t UID = static_cast<uint32_t>(Request[0] | Request[1] << 8 | Request[2] << 16) |
                         static_cast<uint32_t>(Request[3]) << 24;
    // The response-expected flag is not carried over: 0x38 in the request becomes 0x30 here.
    return TPacket(Request[5], Payload).UID(UID).Sequence(static_cast<uint8_t>(Request[6] >> 4)).ErrorCode(ErrorCode);
}

TByteArray CallbackPacket(uint8_t CallbackID, const TByteArray& Payload, uint32_t UID)
{
    return TPacket(CallbackID, Payload).UID(UID);
}

TByteArray Concat(std::initializer_list<TByteArray> Parts)
{
    TByteArray All;
    for (const auto& Part : Parts) {
        All.insert(All.end(), Part.begin(), Part.end());
    }
    return All;
}
