/*
 * Reads typed fields out of a packet at a given offset, each after CheckField has made sure that
 * the whole field lies inside it, so a short packet raises instead of being read past its end.
 */
#include "ResponseField.h"

#include "../connection/Exceptions.h"
#include "../connection/LEConverter.h"

namespace deviceaccess::detail {

namespace {

void CheckField(const TByteArray& Packet, int32_t Offset, int32_t Width, const char* Name)
{
    // Added in 64 bits, where two 32-bit values cannot overflow. Offset 13 with Width 4 needs 17
    // bytes: 17 pass, 16 raise.
    if (Offset < 0 || static_cast<int64_t>(Offset) + Width > static_cast<int64_t>(Packet.size())) {
        throw EQuandelException(std::string("Field ") + Name + " of " + std::to_string(Width) + " bytes at offset " +
                                std::to_string(Offset) + " lies outside data of " + std::to_string(Packet.size()) +
                                " bytes");
    }
}

} // namespace

char ReadCharField(const TByteArray& Packet, int32_t Offset, const char* Name)
{
    CheckField(Packet, Offset, 1, Name);
    return LEConvertCharFrom(Offset, Packet);
}

uint8_t ReadUInt8Field(const TByteArray& Packet, int32_t Offset, const char* Name)
{
    CheckField(Packet, Offset, 1, Name);
    return LEConvertUInt8From(Offset, Packet);
}

uint16_t ReadUInt16Field(const TByteArray& Packet, int32_t Offset, const char* Name)
{
    CheckField(Packet, Offset, 2, Name);
    return LEConvertUInt16From(Offset, Packet);
}

uint32_t ReadUInt32Field(const TByteArray& Packet, int32_t Offset, const char* Name)
{
    CheckField(Packet, Offset, 4, Name);
    return LEConvertUInt32From(Offset, Packet);
}

// Len is the field's width in the packet, and all of it has to be there whatever text it holds.
std::string ReadStringField(const TByteArray& Packet, int32_t Offset, int32_t Len, const char* Name)
{
    CheckField(Packet, Offset, Len, Name);
    return LEConvertStringFrom(Offset, Len, Packet);
}

} // namespace deviceaccess::detail
