#include "connection/IPConnection.h"
#include "connection/LEConverter.h"

uint32_t GetUIDFromData(const TByteArray& Data) { return LEConvertUInt32From(0, Data); }
uint8_t GetLengthFromData(const TByteArray& Data) { return Data[4]; }
uint8_t GetFunctionIDFromData(const TByteArray& Data) { return Data[5]; }
uint8_t GetSequenceNumberFromData(const TByteArray& Data) { return (Data[6] >> 4) & 0x0F; }
bool GetResponseExpectedFromData(const TByteArray& Data) { return ((Data[6] >> 3) & 1) == 1; }
uint8_t GetErrorCodeFromData(const TByteArray& Data) { return (Data[7] >> 6) & 3; }
