/*
 * Turns each call on the board into one packet and each answer back into values. A setter or
 * getter has Request build a packet with its header filled in, writes its arguments behind the
 * header from byte 8 on, and passes it to SendRequest, which waits for an answer only when the
 * packet carries the response-expected flag. Getters then read the answer through the checked
 * field readers. Callback packets come the other way, through the wrappers registered in the
 * constructor, to the handlers kept in THandlers, which application threads may replace meanwhile.
 */
#include "KippelVexa.h"

#include "../connection/HandlerProperty.h"
#include "../connection/IPConnection.h"
#include "../connection/LEConverter.h"
#include "ResponseField.h"

namespace deviceaccess {

using namespace detail;

// Defined here only, so the header gets by with a forward declaration and does not pull in
// HandlerProperty.h.
struct TKippelVexa::THandlers {
    THandlerProperty<TKippelVexaNotifyInterrupt> InterruptCallback;
    THandlerProperty<TKippelVexaNotifyMonoflopDone> MonoflopDoneCallback;
};

// TDevice enters the object in the connection's table first; the wrappers are set last, when
// Handlers already exists for them to read.
TKippelVexa::TKippelVexa(const std::string& UID, TIPConnection& IPCon_)
    : TDevice(UID, IPCon_),
      Handlers(std::make_unique<THandlers>())
{
    APIVersion = {2, 0, 0};
    // These entries decide whether a call waits. FALSE setters return once the packet is sent, so
    // an error code from the board goes unseen; TRUE setters wait for the answer.
    // SetResponseExpected can switch both kinds but refuses the ALWAYS ones, since a getter cannot
    // do without its answer. An ID entered neither here nor by TDevice stays 0 and makes
    // CreateRequestPacket raise.
    SetResponseExpectedEntry(KIPPEL_VEXA_FUNCTION_SET_PORT, DEVICE_RESPONSE_EXPECTED_FALSE);
    SetResponseExpectedEntry(KIPPEL_VEXA_FUNCTION_GET_PORT, DEVICE_RESPONSE_EXPECTED_ALWAYS_TRUE);
    SetResponseExpectedEntry(KIPPEL_VEXA_FUNCTION_SET_PORT_CONFIGURATION, DEVICE_RESPONSE_EXPECTED_FALSE);
    SetResponseExpectedEntry(KIPPEL_VEXA_FUNCTION_GET_PORT_CONFIGURATION, DEVICE_RESPONSE_EXPECTED_ALWAYS_TRUE);
    SetResponseExpectedEntry(KIPPEL_VEXA_FUNCTION_SET_DEBOUNCE_PERIOD, DEVICE_RESPONSE_EXPECTED_TRUE);
    SetResponseExpectedEntry(KIPPEL_VEXA_FUNCTION_GET_DEBOUNCE_PERIOD, DEVICE_RESPONSE_EXPECTED_ALWAYS_TRUE);
    SetResponseExpectedEntry(KIPPEL_VEXA_FUNCTION_SET_PORT_INTERRUPT, DEVICE_RESPONSE_EXPECTED_TRUE);
    SetResponseExpectedEntry(KIPPEL_VEXA_FUNCTION_GET_PORT_INTERRUPT, DEVICE_RESPONSE_EXPECTED_ALWAYS_TRUE);
    SetResponseExpectedEntry(KIPPEL_VEXA_CALLBACK_INTERRUPT, DEVICE_RESPONSE_EXPECTED_ALWAYS_FALSE);
    SetResponseExpectedEntry(KIPPEL_VEXA_FUNCTION_SET_PORT_MONOFLOP, DEVICE_RESPONSE_EXPECTED_FALSE);
    SetResponseExpectedEntry(KIPPEL_VEXA_FUNCTION_GET_PORT_MONOFLOP, DEVICE_RESPONSE_EXPECTED_ALWAYS_TRUE);
    SetResponseExpectedEntry(KIPPEL_VEXA_CALLBACK_MONOFLOP_DONE, DEVICE_RESPONSE_EXPECTED_ALWAYS_FALSE);
    SetResponseExpectedEntry(KIPPEL_VEXA_FUNCTION_SET_SELECTED_VALUES, DEVICE_RESPONSE_EXPECTED_FALSE);
    SetResponseExpectedEntry(KIPPEL_VEXA_FUNCTION_GET_IDENTITY, DEVICE_RESPONSE_EXPECTED_ALWAYS_TRUE);
    // Bound through the virtual table, so an override in a derived class is the one called.
    SetCallbackWrapper(KIPPEL_VEXA_CALLBACK_INTERRUPT,
                       [this](const TByteArray& Packet) { CallbackWrapperInterrupt(Packet); });
    SetCallbackWrapper(KIPPEL_VEXA_CALLBACK_MONOFLOP_DONE,
                       [this](const TByteArray& Packet) { CallbackWrapperMonoflopDone(Packet); });
}

// Has to be defined where THandlers is complete, because the unique_ptr deletes it here.
TKippelVexa::~TKippelVexa()
{
    // Out of the table before the handlers below are destroyed.
    Unregister();
}

// Length counts the whole packet, 8 header bytes included: SetPort asks for 10, the header plus
// two one-byte arguments. Connection raises ENotConnectedException when the connection was
// destroyed before this object.
TByteArray TKippelVexa::Request(uint8_t FunctionID, uint8_t Length)
{
    return Connection().CreateRequestPacket(this, FunctionID, Length);
}

void TKippelVexa::SetPort(char Port, uint8_t ValueMask)
{
    TByteArray Packet = Request(KIPPEL_VEXA_FUNCTION_SET_PORT, 10);
    LEConvertCharTo(Port, 8, Packet);
    LEConvertUInt8To(ValueMask, 9, Packet);
    SendRequest(Packet);
}

uint8_t TKippelVexa::GetPort(char Port)
{
    TByteArray Packet = Request(KIPPEL_VEXA_FUNCTION_GET_PORT, 9);
    LEConvertCharTo(Port, 8, Packet);
    const TByteArray Response = SendRequest(Packet);
    return ReadUInt8Field(Response, 8, "ValueMask");
}

void TKippelVexa::SetPortConfiguration(char Port, uint8_t SelectionMask, char Direction, bool Value)
{
    TByteArray Packet = Request(KIPPEL_VEXA_FUNCTION_SET_PORT_CONFIGURATION, 12);
    LEConvertCharTo(Port, 8, Packet);
    LEConvertUInt8To(SelectionMask, 9, Packet);
    LEConvertCharTo(Direction, 10, Packet);
    LEConvertBooleanTo(Value, 11, Packet);
    SendRequest(Packet);
}

void TKippelVexa::GetPortConfiguration(char Port, uint8_t& DirectionMask, uint8_t& ValueMask)
{
    TByteArray Packet = Request(KIPPEL_VEXA_FUNCTION_GET_PORT_CONFIGURATION, 9);
    LEConvertCharTo(Port, 8, Packet);
    const TByteArray Response = SendRequest(Packet);
    const uint8_t Direction = ReadUInt8Field(Response, 8, "DirectionMask");
    const uint8_t Value = ReadUInt8Field(Response, 9, "ValueMask");
    // Assigned only after both reads, so an answer of 9 bytes, which lacks ValueMask, raises and
    // leaves both arguments as they were.
    DirectionMask = Direction;
    ValueMask = Value;
}

// Marked TRUE in the table, so by default it returns only after the board has answered, and an
// error code raises ENotSupportedException.
void TKippelVexa::SetDebouncePeriod(uint32_t Debounce)
{
    TByteArray Packet = Request(KIPPEL_VEXA_FUNCTION_SET_DEBOUNCE_PERIOD, 12);
    LEConvertUInt32To(Debounce, 8, Packet);
    SendRequest(Packet);
}

uint32_t TKippelVexa::GetDebouncePeriod()
{
    const TByteArray Response = SendRequest(Request(KIPPEL_VEXA_FUNCTION_GET_DEBOUNCE_PERIOD, 8));
    return ReadUInt32Field(Response, 8, "Debounce");
}

void TKippelVexa::SetPortInterrupt(char Port, uint8_t InterruptMask)
{
    TByteArray Packet = Request(KIPPEL_VEXA_FUNCTION_SET_PORT_INTERRUPT, 10);
    LEConvertCharTo(Port, 8, Packet);
    LEConvertUInt8To(InterruptMask, 9, Packet);
    SendRequest(Packet);
}

uint8_t TKippelVexa::GetPortInterrupt(char Port)
{
    TByteArray Packet = Request(KIPPEL_VEXA_FUNCTION_GET_PORT_INTERRUPT, 9);
    LEConvertCharTo(Port, 8, Packet);
    const TByteArray Response = SendRequest(Packet);
    return ReadUInt8Field(Response, 8, "InterruptMask");
}

void TKippelVexa::SetPortMonoflop(char Port, uint8_t SelectionMask, uint8_t ValueMask, uint32_t Time)
{
    // 15 = 8 header bytes + three single bytes + 4 for Time, which starts at byte 11 with no
    // padding before it.
    TByteArray Packet = Request(KIPPEL_VEXA_FUNCTION_SET_PORT_MONOFLOP, 15);
    LEConvertCharTo(Port, 8, Packet);
    LEConvertUInt8To(SelectionMask, 9, Packet);
    LEConvertUInt8To(ValueMask, 10, Packet);
    LEConvertUInt32To(Time, 11, Packet);
    SendRequest(Packet);
}

void TKippelVexa::GetPortMonoflop(char Port, uint8_t Pin, uint8_t& Value, uint32_t& Time, uint32_t& TimeRemaining)
{
    TByteArray Packet = Request(KIPPEL_VEXA_FUNCTION_GET_PORT_MONOFLOP, 10);
    LEConvertCharTo(Port, 8, Packet);
    LEConvertUInt8To(Pin, 9, Packet);
    const TByteArray Response = SendRequest(Packet);
    // Read everything first: out arguments change only when the whole response is there.
    const uint8_t NewValue = ReadUInt8Field(Response, 8, "Value");
    const uint32_t NewTime = ReadUInt32Field(Response, 9, "Time");
    // Bytes 13 to 16, so the answer must have at least 17 bytes.
    const uint32_t NewRemaining = ReadUInt32Field(Response, 13, "TimeRemaining");
    Value = NewValue;
    Time = NewTime;
    TimeRemaining = NewRemaining;
}

void TKippelVexa::SetSelectedValues(char Port, uint8_t SelectionMask, uint8_t ValueMask)
{
    TByteArray Packet = Request(KIPPEL_VEXA_FUNCTION_SET_SELECTED_VALUES, 11);
    LEConvertCharTo(Port, 8, Packet);
    LEConvertUInt8To(SelectionMask, 9, Packet);
    LEConvertUInt8To(ValueMask, 10, Packet);
    SendRequest(Packet);
}

void TKippelVexa::GetIdentity(std::string& UID, std::string& ConnectedUID, char& Position,
                              TVersionNumber& HardwareVersion, TVersionNumber& FirmwareVersion,
                              uint16_t& DeviceIdentifier)
{
    // Cleared before the request, so a failed call leaves both texts empty while the other four
    // arguments keep their old values.
    UID.clear();
    ConnectedUID.clear();
    const TByteArray Response = SendRequest(Request(KIPPEL_VEXA_FUNCTION_GET_IDENTITY, 8));
    std::string NewUID = ReadStringField(Response, 8, 8, "UID");
    std::string NewConnectedUID = ReadStringField(Response, 16, 8, "ConnectedUID");
    const char NewPosition = ReadCharField(Response, 24, "Position");
    TVersionNumber NewHardware{};
    TVersionNumber NewFirmware{};
    // Three bytes each, side by side: hardware at 25 to 27, firmware at 28 to 30.
    for (int i = 0; i < 3; ++i) {
        NewHardware[static_cast<size_t>(i)] = ReadUInt8Field(Response, 25 + i, "HardwareVersion");
        NewFirmware[static_cast<size_t>(i)] = ReadUInt8Field(Response, 28 + i, "FirmwareVersion");
    }
    // Bytes 31 and 32 are the last ones read, so an answer under 33 bytes raises.
    const uint16_t NewIdentifier = ReadUInt16Field(Response, 31, "DeviceIdentifier");
    UID = std::move(NewUID);
    ConnectedUID = std::move(NewConnectedUID);
    Position = NewPosition;
    HardwareVersion = NewHardware;
    FirmwareVersion = NewFirmware;
    DeviceIdentifier = NewIdentifier;
}

// The three fields are read before the handler is entered, so a packet under 11 bytes raises from
// here and the handler does not run. Without a handler the packet is not looked at.
void TKippelVexa::CallbackWrapperInterrupt(const TByteArray& Packet)
{
    const auto Handler = Handlers->InterruptCallback.Get();
    if (!Handler) {
        return;
    }
    (*Handler)(this, ReadCharField(Packet, 8, "Port"), ReadUInt8Field(Packet, 9, "InterruptMask"),
               ReadUInt8Field(Packet, 10, "ValueMask"));
}

void TKippelVexa::CallbackWrapperMonoflopDone(const TByteArray& Packet)
{
    // Fetched once, so that the check and the call use the same result of Get, whatever
    // OnMonoflopDone sets in between.
    const auto Handler = Handlers->MonoflopDoneCallback.Get();
    if (!Handler) {
        return;
    }
    (*Handler)(this, ReadCharField(Packet, 8, "Port"), ReadUInt8Field(Packet, 9, "SelectionMask"),
               ReadUInt8Field(Packet, 10, "ValueMask"));
}

void TKippelVexa::OnInterrupt(TKippelVexaNotifyInterrupt Handler)
{
    Handlers->InterruptCallback.Set(std::move(Handler));
}

TKippelVexaNotifyInterrupt TKippelVexa::OnInterrupt() const
{
    return Handlers->InterruptCallback.GetCopy();
}

void TKippelVexa::OnMonoflopDone(TKippelVexaNotifyMonoflopDone Handler)
{
    Handlers->MonoflopDoneCallback.Set(std::move(Handler));
}

TKippelVexaNotifyMonoflopDone TKippelVexa::OnMonoflopDone() const
{
    return Handlers->MonoflopDoneCallback.GetCopy();
}

} // namespace deviceaccess
