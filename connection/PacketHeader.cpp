/*
 * Reads single header fields out of a packet and builds requests whose header the same readers can
 * take apart, with the UID going through the little-endian codec.
 */
#include "connection/PacketHeader.h"

#include "connection/LEConverter.h"

uint32_t GetUIDFromData(const TByteArray& Data)
{
    return LEConvertUInt32From(0, Data);
}
uint8_t GetLengthFromData(const TByteArray& Data)
{
    return Data[4];
}
uint8_t GetFunctionIDFromData(const TByteArray& Data)
{
    return Data[5];
}
uint8_t GetSequenceNumberFromData(const TByteArray& Data)
{
    return (Data[6] >> 4) & 0x0F;
}
bool GetResponseExpectedFromData(const TByteArray& Data)
{
    return ((Data[6] >> 3) & 1) == 1;
}
uint8_t GetErrorCodeFromData(const TByteArray& Data)
{
    return (Data[7] >> 6) & 3;
}

TByteArray BuildRequestPacket(uint32_t UID, uint8_t FunctionID, uint8_t SequenceNumber, bool ResponseExpected,
                              uint8_t Len)
{
    // A Len below 8 is raised to 8, and byte 4 takes the resulting size.
    TByteArray Packet(Len < IPCON_HEADER_LENGTH ? IPCON_HEADER_LENGTH : Len, 0);
    LEConvertUInt32To(UID, 0, Packet);
    Packet[4] = static_cast<uint8_t>(Packet.size());
    Packet[5] = FunctionID;
    // Sequence number 5 with a response expected gives 0x50 | 0x08 = 0x58.
    Packet[6] = static_cast<uint8_t>(SequenceNumber << 4 | (ResponseExpected ? 1 : 0) << 3);
    return Packet;
}
