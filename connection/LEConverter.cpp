/*
 * Stores and fetches integers, floats, booleans, characters and fixed-width strings in byte
 * arrays, lowest byte first whatever the byte order of the machine. The typed functions convert to
 * or from an unsigned integer of the same width, and two templates do the shifting. Those
 * templates and the string functions check the range before they touch the array, so a refused
 * write leaves it unchanged. No state is kept and no array is resized: the caller supplies one
 * that is already long enough.
 */
#include "LEConverter.h"

#include <bit>

#include "Exceptions.h"

namespace deviceaccess::detail {

namespace {

// The one bounds check of the codec. Done in 64 bits so that Offset + Width cannot overflow.
void CheckField(int32_t Offset, int64_t Width, const TByteArray& Data)
{
    // A field may end exactly at the array's end: in 8 bytes, width 4 fits at offset 4, but at
    // offset 5 it would end at 9 and throws. Negative offsets must be refused here because the
    // callers cast Offset to size_t for indexing.
    if (Offset < 0 || static_cast<int64_t>(Offset) + Width > static_cast<int64_t>(Data.size())) {
        throw EQuandelException("Field of " + std::to_string(Width) + " bytes at offset " + std::to_string(Offset) +
                                " lies outside data of " + std::to_string(Data.size()) + " bytes");
    }
}

template <typename U>
void WriteUnsigned(U Value, int32_t Offset, TByteArray& Data)
{
    CheckField(Offset, sizeof(U), Data);
    for (size_t i = 0; i < sizeof(U); ++i) {
        // Byte i takes bits 8*i and up, so the 16-bit value 0x1234 at offset 2 puts 0x34 in byte 2
        // and 0x12 in byte 3.
        Data[static_cast<size_t>(Offset) + i] = static_cast<uint8_t>(Value >> (8 * i));
    }
}

template <typename U>
U ReadUnsigned(int32_t Offset, const TByteArray& Data)
{
    CheckField(Offset, sizeof(U), Data);
    U Result = 0;
    for (size_t i = 0; i < sizeof(U); ++i) {
        // The byte is widened to U before the shift, since shifting a plain int by 32 or more, as
        // a 64-bit value needs, is undefined.
        Result |= static_cast<U>(static_cast<U>(Data[static_cast<size_t>(Offset) + i]) << (8 * i));
    }
    return Result;
}

} // namespace

void LEConvertInt8To(int8_t Value, int32_t Offset, TByteArray& Data)
{
    WriteUnsigned(static_cast<uint8_t>(Value), Offset, Data);
}
void LEConvertUInt8To(uint8_t Value, int32_t Offset, TByteArray& Data)
{
    WriteUnsigned(Value, Offset, Data);
}
void LEConvertInt16To(int16_t Value, int32_t Offset, TByteArray& Data)
{
    WriteUnsigned(static_cast<uint16_t>(Value), Offset, Data);
}
void LEConvertUInt16To(uint16_t Value, int32_t Offset, TByteArray& Data)
{
    WriteUnsigned(Value, Offset, Data);
}
void LEConvertInt32To(int32_t Value, int32_t Offset, TByteArray& Data)
{
    WriteUnsigned(static_cast<uint32_t>(Value), Offset, Data);
}
void LEConvertUInt32To(uint32_t Value, int32_t Offset, TByteArray& Data)
{
    WriteUnsigned(Value, Offset, Data);
}
void LEConvertInt64To(int64_t Value, int32_t Offset, TByteArray& Data)
{
    WriteUnsigned(static_cast<uint64_t>(Value), Offset, Data);
}
void LEConvertUInt64To(uint64_t Value, int32_t Offset, TByteArray& Data)
{
    WriteUnsigned(Value, Offset, Data);
}
void LEConvertFloatTo(float Value, int32_t Offset, TByteArray& Data)
{
    // The bit pattern is stored, not a rounded number: 1.0f is 0x3F800000 and becomes the bytes 00
    // 00 80 3F.
    WriteUnsigned(std::bit_cast<uint32_t>(Value), Offset, Data);
}
void LEConvertBooleanTo(bool Value, int32_t Offset, TByteArray& Data)
{
    WriteUnsigned(static_cast<uint8_t>(Value ? 1 : 0), Offset, Data);
}
void LEConvertCharTo(char Value, int32_t Offset, TByteArray& Data)
{
    WriteUnsigned(static_cast<uint8_t>(Value), Offset, Data);
}

// Fills exactly Len bytes. With Len 4, "ab" is padded with two zeros, while "abcde" is cut to
// "abcd" without an error and without a terminating zero.
void LEConvertStringTo(const std::string& Value, int32_t Offset, int32_t Len, TByteArray& Data)
{
    // An empty field returns before the range check, so even an offset outside the array raises
    // nothing.
    if (Len <= 0) {
        return;
    }
    CheckField(Offset, Len, Data);
    for (int32_t i = 0; i < Len; ++i) {
        const auto Index = static_cast<size_t>(i);
        Data[static_cast<size_t>(Offset) + Index] = Index < Value.size() ? static_cast<uint8_t>(Value[Index]) : 0;
    }
}

int8_t LEConvertInt8From(int32_t Offset, const TByteArray& Data)
{
    return static_cast<int8_t>(ReadUnsigned<uint8_t>(Offset, Data));
}
uint8_t LEConvertUInt8From(int32_t Offset, const TByteArray& Data)
{
    return ReadUnsigned<uint8_t>(Offset, Data);
}
int16_t LEConvertInt16From(int32_t Offset, const TByteArray& Data)
{
    return static_cast<int16_t>(ReadUnsigned<uint16_t>(Offset, Data));
}
uint16_t LEConvertUInt16From(int32_t Offset, const TByteArray& Data)
{
    return ReadUnsigned<uint16_t>(Offset, Data);
}
int32_t LEConvertInt32From(int32_t Offset, const TByteArray& Data)
{
    return static_cast<int32_t>(ReadUnsigned<uint32_t>(Offset, Data));
}
uint32_t LEConvertUInt32From(int32_t Offset, const TByteArray& Data)
{
    return ReadUnsigned<uint32_t>(Offset, Data);
}
int64_t LEConvertInt64From(int32_t Offset, const TByteArray& Data)
{
    return static_cast<int64_t>(ReadUnsigned<uint64_t>(Offset, Data));
}
uint64_t LEConvertUInt64From(int32_t Offset, const TByteArray& Data)
{
    return ReadUnsigned<uint64_t>(Offset, Data);
}
float LEConvertFloatFrom(int32_t Offset, const TByteArray& Data)
{
    return std::bit_cast<float>(ReadUnsigned<uint32_t>(Offset, Data));
}
bool LEConvertBooleanFrom(int32_t Offset, const TByteArray& Data)
{
    // Any nonzero byte reads as true, although the writer stores only 0 or 1.
    return ReadUnsigned<uint8_t>(Offset, Data) != 0;
}
char LEConvertCharFrom(int32_t Offset, const TByteArray& Data)
{
    return static_cast<char>(ReadUnsigned<uint8_t>(Offset, Data));
}

std::string LEConvertStringFrom(int32_t Offset, int32_t Len, const TByteArray& Data)
{
    std::string Result;
    if (Len <= 0) {
        return Result;
    }
    // The whole field must lie inside the data, even when a zero byte would end the text earlier.
    CheckField(Offset, Len, Data);
    for (int32_t i = 0; i < Len; ++i) {
        const uint8_t Byte = Data[static_cast<size_t>(Offset) + static_cast<size_t>(i)];
        if (Byte == 0) {
            break;
        }
        Result.push_back(static_cast<char>(Byte));
    }
    return Result;
}

} // namespace deviceaccess::detail
