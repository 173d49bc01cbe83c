#pragma once

// One field of a response or callback packet, read by name: a packet too short for its layout
// raises EQuandelException naming the missing field, its width and offset and the packet's
// length ("Field ValueMask of 1 bytes at offset 8 lies outside data of 8 bytes"). The codec
// itself checks too, but knows no names.

#include <cstdint>
#include <string>

#include "../connection/ByteArray.h"

namespace deviceaccess::detail {

char ReadCharField(const TByteArray& Packet, int32_t Offset, const char* Name);
uint8_t ReadUInt8Field(const TByteArray& Packet, int32_t Offset, const char* Name);
uint16_t ReadUInt16Field(const TByteArray& Packet, int32_t Offset, const char* Name);
uint32_t ReadUInt32Field(const TByteArray& Packet, int32_t Offset, const char* Name);
std::string ReadStringField(const TByteArray& Packet, int32_t Offset, int32_t Len, const char* Name);

} // namespace deviceaccess::detail
