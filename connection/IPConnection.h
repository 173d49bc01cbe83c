#pragma once

#include <cstdint>

#include "connection/ByteArray.h"
#include "connection/Exceptions.h"

// Packet header, 8 bytes, then 0 to 247 payload bytes:
//   0..3  UID, little-endian (0 in connection-level requests)
//   4     length of the whole packet, 8..255
//   5     function ID, or callback ID
//   6     bits 7-4 sequence number (0 marks a callback), bit 3 response expected
//   7     bits 7-6 error code

inline constexpr uint8_t IPCON_HEADER_LENGTH = 8;
inline constexpr uint8_t IPCON_MAX_PACKET_LENGTH = 255;

inline constexpr uint8_t IPCON_FUNCTION_DISCONNECT_PROBE = 128;
inline constexpr uint8_t IPCON_CALLBACK_ENUMERATE = 253;
inline constexpr uint8_t IPCON_FUNCTION_ENUMERATE = 254;

inline constexpr uint8_t IPCON_ENUMERATION_TYPE_AVAILABLE = 0;
inline constexpr uint8_t IPCON_ENUMERATION_TYPE_CONNECTED = 1;
inline constexpr uint8_t IPCON_ENUMERATION_TYPE_DISCONNECTED = 2;

inline constexpr uint8_t IPCON_CALLBACK_CONNECTED = 0;
inline constexpr uint8_t IPCON_CALLBACK_DISCONNECTED = 1;

inline constexpr uint8_t IPCON_QUEUE_KIND_EXIT = 0;
inline constexpr uint8_t IPCON_QUEUE_KIND_DESTROY_AND_EXIT = 1;
inline constexpr uint8_t IPCON_QUEUE_KIND_META = 2;
inline constexpr uint8_t IPCON_QUEUE_KIND_PACKET = 3;

inline constexpr int32_t IPCON_DISCONNECT_PROBE_INTERVAL = 5000;

inline constexpr uint8_t IPCON_CONNECT_REASON_REQUEST = 0;
inline constexpr uint8_t IPCON_CONNECT_REASON_AUTO_RECONNECT = 1;

inline constexpr uint8_t IPCON_DISCONNECT_REASON_REQUEST = 0;
inline constexpr uint8_t IPCON_DISCONNECT_REASON_ERROR = 1;
inline constexpr uint8_t IPCON_DISCONNECT_REASON_SHUTDOWN = 2;

inline constexpr uint8_t IPCON_CONNECTION_STATE_DISCONNECTED = 0;
inline constexpr uint8_t IPCON_CONNECTION_STATE_CONNECTED = 1;
inline constexpr uint8_t IPCON_CONNECTION_STATE_PENDING = 2;

inline constexpr int32_t INVALID_SOCKET = -1;

// Header readers. Each expects a packet of at least 8 bytes; none checks the length.
uint32_t GetUIDFromData(const TByteArray& Data);
uint8_t GetLengthFromData(const TByteArray& Data);
uint8_t GetFunctionIDFromData(const TByteArray& Data);
uint8_t GetSequenceNumberFromData(const TByteArray& Data);
bool GetResponseExpectedFromData(const TByteArray& Data);
uint8_t GetErrorCodeFromData(const TByteArray& Data);
