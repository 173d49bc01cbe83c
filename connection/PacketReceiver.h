#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "BlockingQueue.h"
#include "ByteArray.h"
#include "DeviceTable.h"
#include "HandlerProperty.h"
#include "IPConnection.h"
#include "PacketFramer.h"
#include "QueueKinds.h"

namespace deviceaccess::detail {

// Where a receiver's results go. All of it outlives the receiver.
struct TReceiveTargets {
    // Responses go to the entry of the device that waits for them.
    TDeviceTable& Devices;
    // Callback packets and the notice of the connection's end, for the callback thread.
    TBlockingQueue& CallbackQueue;
    // An enumerate callback is queued only while a handler is assigned.
    const THandlerProperty<TIPConnectionNotifyEnumerate>& EnumerateCallback;
    // Cleared by every packet: the link carries traffic, so the next probe can wait.
    std::atomic<bool>& DisconnectProbeFlag;
    // Set before a loss is queued, so that the callback thread reconnects after it.
    std::atomic<bool>& AutoReconnectAllowed;
    // Counts the callback packets that a full callback queue dropped.
    std::atomic<uint64_t>& DroppedCallbacks;
};

// The meta item that reports the end of the connection with the socket ID SocketID.
TByteArray DisconnectedNotice(uint8_t Reason, uint32_t SocketID);

// Everything the receive thread does with what it reads, without the socket: it frames the bytes
// into packets, routes each response to the device entry that waits for it, and queues callbacks
// and the notice of the connection's end for the callback thread. One receiver serves one
// socket, so each connection's stream is framed from its own first byte. Never runs application
// code; used by one thread at a time.
class TPacketReceiver {
public:
    TPacketReceiver(const TReceiveTargets& Targets, uint32_t SocketID);

    // Takes the bytes of one read. Returns false once the stream can no longer be framed (a
    // length byte below 8): the loss is then queued, and nothing more is taken.
    bool Feed(const uint8_t* Bytes, size_t Count);

    // The stream ended (IPCON_DISCONNECT_REASON_SHUTDOWN) or failed (_ERROR): queues the loss.
    void End(uint8_t Reason);

private:
    void Route(TByteArray Packet);
    void QueueCallback(TByteArray Packet);

    TReceiveTargets Targets;
    uint32_t SocketID;
    TPacketFramer Framer;
};

} // namespace deviceaccess::detail
