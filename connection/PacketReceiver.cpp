#include "PacketReceiver.h"

#include "DeviceEntry.h"
#include "LEConverter.h"
#include "PacketHeader.h"

namespace deviceaccess::detail {

TByteArray DisconnectedNotice(uint8_t Reason, uint32_t SocketID)
{
    TByteArray Meta(6, 0);
    Meta[0] = IPCON_CALLBACK_DISCONNECTED;
    Meta[1] = Reason;
    LEConvertUInt32To(SocketID, 2, Meta);
    return Meta;
}

TPacketReceiver::TPacketReceiver(const TReceiveTargets& Targets_, uint32_t SocketID_)
    : Targets(Targets_),
      SocketID(SocketID_)
{
}

bool TPacketReceiver::Feed(const uint8_t* Bytes, size_t Count)
{
    if (Framer.Feed(Bytes, Count, [this](TByteArray Packet) { Route(std::move(Packet)); })) {
        return true;
    }
    // A length byte below 8 leaves the rest of the stream without packet boundaries.
    End(IPCON_DISCONNECT_REASON_ERROR);
    return false;
}

void TPacketReceiver::End(uint8_t Reason)
{
    Targets.AutoReconnectAllowed.store(true);
    Targets.CallbackQueue.Enqueue(IPCON_QUEUE_KIND_META, DisconnectedNotice(Reason, SocketID));
}

void TPacketReceiver::Route(TByteArray Packet)
{
    // Written only when set, so that the hot path does not fight over the flag's cache line.
    if (Targets.DisconnectProbeFlag.load(std::memory_order_relaxed)) {
        Targets.DisconnectProbeFlag.store(false);
    }
    const uint8_t FunctionID = GetFunctionIDFromData(Packet);
    const uint8_t SequenceNumber = GetSequenceNumberFromData(Packet);

    if (SequenceNumber == 0 && FunctionID == IPCON_CALLBACK_ENUMERATE) {
        if (Targets.EnumerateCallback.IsAssigned()) {
            QueueCallback(std::move(Packet));
        }
        return;
    }
    // Routed with the table locked, so the entry cannot leave the table under the enqueue.
    Targets.Devices.WithEntry(GetUIDFromData(Packet), [&](TDeviceEntry* Entry) {
        if (Entry == nullptr) {
            return;
        }
        if (SequenceNumber == 0) {
            if (Entry->HasCallbackWrapper(FunctionID)) {
                QueueCallback(std::move(Packet));
            }
        } else {
            Entry->RouteResponse(std::move(Packet), FunctionID, SequenceNumber);
        }
    });
}

void TPacketReceiver::QueueCallback(TByteArray Packet)
{
    if (Targets.CallbackQueue.Enqueue(IPCON_QUEUE_KIND_PACKET, std::move(Packet))) {
        Targets.DroppedCallbacks.fetch_add(1, std::memory_order_relaxed);
    }
}

} // namespace deviceaccess::detail
