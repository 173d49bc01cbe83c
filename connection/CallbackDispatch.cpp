#include "CallbackDispatch.h"

#include "DeviceEntry.h"
#include "LEConverter.h"
#include "PacketHeader.h"

namespace deviceaccess::detail {

namespace {

// The last field read is the byte at offset 33, so 34 bytes are the least that can be decoded.
constexpr size_t EnumerateCallbackLength = 34;

} // namespace

void DispatchCallbackPacket(TIPConnection* Sender, TDeviceTable& Devices,
                            const THandlerProperty<TIPConnectionNotifyEnumerate>& EnumerateCallback,
                            const TByteArray& Packet)
{
    const uint8_t FunctionID = GetFunctionIDFromData(Packet);
    if (FunctionID == IPCON_CALLBACK_ENUMERATE) {
        const auto Handler = EnumerateCallback.Get();
        if (!Handler || Packet.size() < EnumerateCallbackLength) {
            return;
        }
        try {
            const TVersionNumber HardwareVersion{LEConvertUInt8From(25, Packet), LEConvertUInt8From(26, Packet),
                                                 LEConvertUInt8From(27, Packet)};
            const TVersionNumber FirmwareVersion{LEConvertUInt8From(28, Packet), LEConvertUInt8From(29, Packet),
                                                 LEConvertUInt8From(30, Packet)};
            (*Handler)(Sender, LEConvertStringFrom(8, 8, Packet), LEConvertStringFrom(16, 8, Packet),
                       LEConvertCharFrom(24, Packet), HardwareVersion, FirmwareVersion, LEConvertUInt16From(31, Packet),
                       LEConvertUInt8From(33, Packet));
        } catch (...) {
            // Application handlers' exceptions are discarded; dispatch goes on.
        }
        return;
    }
    TDeviceEntry* Entry = Devices.BeginDispatch(GetUIDFromData(Packet));
    try {
        if (Entry != nullptr) {
            if (const TCallbackWrapper Wrapper = Entry->GetCallbackWrapper(FunctionID)) {
                Wrapper(Packet);
            }
        }
    } catch (...) {
    }
    // Reached for an unknown device and after an exception too, so each BeginDispatch gets its
    // EndDispatch.
    Devices.EndDispatch();
}

} // namespace deviceaccess::detail
