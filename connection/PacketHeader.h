#pragma once

#include <cstdint>

#include "ByteArray.h"

namespace deviceaccess {

// Packet header, 8 bytes, then 0 to 247 payload bytes:
//   0..3  UID, little-endian (0 in connection-level requests)
//   4     length of the whole packet, 8..255
//   5     function ID, or callback ID
//   6     bits 7-4 sequence number (0 marks a callback), bit 3 response expected
//   7     bits 7-6 error code

inline constexpr uint8_t IPCON_HEADER_LENGTH = 8;
inline constexpr uint8_t IPCON_MAX_PACKET_LENGTH = 255;

// Handled by the connection itself, not by a device.
inline constexpr uint8_t IPCON_FUNCTION_DISCONNECT_PROBE = 128;
inline constexpr uint8_t IPCON_CALLBACK_ENUMERATE = 253;
inline constexpr uint8_t IPCON_FUNCTION_ENUMERATE = 254;

// Byte 33 of an enumerate callback.
inline constexpr uint8_t IPCON_ENUMERATION_TYPE_AVAILABLE = 0;
inline constexpr uint8_t IPCON_ENUMERATION_TYPE_CONNECTED = 1;
inline constexpr uint8_t IPCON_ENUMERATION_TYPE_DISCONNECTED = 2;

// Header readers. A packet shorter than the 8-byte header raises EQuandelException ("Packet of 7
// bytes is shorter than its 8-byte header").
uint32_t GetUIDFromData(const TByteArray& Data);
uint8_t GetLengthFromData(const TByteArray& Data);
uint8_t GetFunctionIDFromData(const TByteArray& Data);
uint8_t GetSequenceNumberFromData(const TByteArray& Data);
bool GetResponseExpectedFromData(const TByteArray& Data);
uint8_t GetErrorCodeFromData(const TByteArray& Data);

// A request of Len bytes (8 to 255) with its header filled in and a zero payload. A Len below 8
// raises EQuandelException ("Invalid request length 4: a request is 8 to 255 bytes").
TByteArray BuildRequestPacket(uint32_t UID, uint8_t FunctionID, uint8_t SequenceNumber, bool ResponseExpected,
                              uint8_t Len);

} // namespace deviceaccess
