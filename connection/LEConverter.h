#pragma once

#include <cstdint>
#include <string>

#include "ByteArray.h"

namespace deviceaccess::detail {

// Little-endian value codec: writers put one value at Offset of Data in place, readers take one
// out. A field that would lie outside the array raises EQuandelException and touches nothing, so
// a short packet from a peer can never make a getter read past the bytes received.

void LEConvertInt8To(int8_t Value, int32_t Offset, TByteArray& Data);
void LEConvertUInt8To(uint8_t Value, int32_t Offset, TByteArray& Data);
void LEConvertInt16To(int16_t Value, int32_t Offset, TByteArray& Data);
void LEConvertUInt16To(uint16_t Value, int32_t Offset, TByteArray& Data);
void LEConvertInt32To(int32_t Value, int32_t Offset, TByteArray& Data);
void LEConvertUInt32To(uint32_t Value, int32_t Offset, TByteArray& Data);
void LEConvertInt64To(int64_t Value, int32_t Offset, TByteArray& Data);
void LEConvertUInt64To(uint64_t Value, int32_t Offset, TByteArray& Data);
void LEConvertFloatTo(float Value, int32_t Offset, TByteArray& Data);
void LEConvertBooleanTo(bool Value, int32_t Offset, TByteArray& Data);
void LEConvertStringTo(const std::string& Value, int32_t Offset, int32_t Len, TByteArray& Data);
void LEConvertCharTo(char Value, int32_t Offset, TByteArray& Data);

int8_t LEConvertInt8From(int32_t Offset, const TByteArray& Data);
uint8_t LEConvertUInt8From(int32_t Offset, const TByteArray& Data);
int16_t LEConvertInt16From(int32_t Offset, const TByteArray& Data);
uint16_t LEConvertUInt16From(int32_t Offset, const TByteArray& Data);
int32_t LEConvertInt32From(int32_t Offset, const TByteArray& Data);
uint32_t LEConvertUInt32From(int32_t Offset, const TByteArray& Data);
int64_t LEConvertInt64From(int32_t Offset, const TByteArray& Data);
uint64_t LEConvertUInt64From(int32_t Offset, const TByteArray& Data);
float LEConvertFloatFrom(int32_t Offset, const TByteArray& Data);
bool LEConvertBooleanFrom(int32_t Offset, const TByteArray& Data);
std::string LEConvertStringFrom(int32_t Offset, int32_t Len, const TByteArray& Data);
char LEConvertCharFrom(int32_t Offset, const TByteArray& Data);

} // namespace deviceaccess::detail
