/*
 * Reads single header fields out of a raw packet and builds requests that carry the same layout.
 * Each reader goes through one length check, which makes its fixed offset valid.
 */
#include "PacketHeader.h"

#include <string>

#include "Exceptions.h"
#include "LEConverter.h"

namespace deviceaccess {

using namespace detail;

namespace {

// Hands back the caller's own array, not a copy, so a reader can check and index in one
// expression.
const TByteArray& Header(const TByteArray& Data)
{
    if (Data.size() < IPCON_HEADER_LENGTH) {
        throw EQuandelException("Packet of " + std::to_string(Data.size()) + " bytes is shorter than its 8-byte header");
    }
    return Data;
}

} // namespace

uint32_t GetUIDFromData(const TByteArray& Data)
{
    return LEConvertUInt32From(0, Header(Data));
}
uint8_t GetLengthFromData(const TByteArray& Data)
{
    return Header(Data)[4];
}
uint8_t GetFunctionIDFromData(const TByteArray& Data)
{
    return Header(Data)[5];
}
uint8_t GetSequenceNumberFromData(const TByteArray& Data)
{
    return (Header(Data)[6] >> 4) & 0x0F;
}
bool GetResponseExpectedFromData(const TByteArray& Data)
{
    return ((Header(Data)[6] >> 3) & 1) == 1;
}
uint8_t GetErrorCodeFromData(const TByteArray& Data)
{
    return (Header(Data)[7] >> 6) & 3;
}

TByteArray BuildRequestPacket(uint32_t UID, uint8_t FunctionID, uint8_t SequenceNumber, bool ResponseExpected,
                              uint8_t Len)
{
    if (Len < IPCON_HEADER_LENGTH) {
        throw EQuandelException("Invalid request length " + std::to_string(Len) + ": a request is 8 to 255 bytes");
    }
    TByteArray Packet(Len, 0);
    LEConvertUInt32To(UID, 0, Packet);
    // Len is a uint8_t, so the packet's size always fits this byte.
    Packet[4] = static_cast<uint8_t>(Packet.size());
    Packet[5] = FunctionID;
    // Sequence number 5 with a response expected gives 0x50 | 0x08 = 0x58; the cast keeps only the
    // low four bits of the sequence number.
    Packet[6] = static_cast<uint8_t>(SequenceNumber << 4 | (ResponseExpected ? 1 : 0) << 3);
    return Packet;
}

} // namespace deviceaccess
