// The bodies of the connection's three worker threads and the report of a lost connection.
#include <sys/socket.h>

#include <cerrno>

#include "connection/IPConnection.h"
#include "connection/LEConverter.h"

void TIPConnection::ReceiveLoop(TWrapperThread* /*Thread*/, void* Opaque)
{
    // Each receive thread reads the socket it was started for, never a newer one; that socket is
    // closed only after this thread has been joined.
    const auto Fd = static_cast<int>(reinterpret_cast<intptr_t>(Opaque));
    const uint32_t SocketID_ = SocketID.load();
    ReceiveStart.Acquire(-1);
    uint8_t Buffer[8192];
    while (ReceiveFlag.load()) {
        const ssize_t Length = ::recv(Fd, Buffer, sizeof(Buffer), 0);
        const int Error = errno;
        if (!ReceiveFlag.load()) {
            return;
        }
        if (Length < 0 && Error == EINTR) {
            continue;
        }
        if (Length <= 0) {
            HandleDisconnectByPeer(Length < 0 ? IPCON_DISCONNECT_REASON_ERROR : IPCON_DISCONNECT_REASON_SHUTDOWN,
                                   SocketID_, false);
            return;
        }
        const bool Framed = PendingData.Feed(Buffer, static_cast<size_t>(Length),
                                             [this](TByteArray Packet) { HandleResponse(std::move(Packet)); });
        if (!Framed) {
            // A length byte below 8 leaves the rest of the stream without packet boundaries.
            HandleDisconnectByPeer(IPCON_DISCONNECT_REASON_ERROR, SocketID_, false);
            return;
        }
    }
}

void TIPConnection::CallbackLoop(TWrapperThread* /*Thread*/, void* Opaque)
{
    auto* Context = static_cast<PCallbackContext>(Opaque);
    for (;;) {
        uint8_t Kind = 0;
        TByteArray Data;
        if (!Context->Queue.Dequeue(Kind, Data, -1) || Kind == IPCON_QUEUE_KIND_EXIT) {
            break;
        }
        if (Kind == IPCON_QUEUE_KIND_DESTROY_AND_EXIT) {
            // Nobody joins this thread; its object goes with the context below.
            Context->Thread->Detach();
            break;
        }
        if (Kind == IPCON_QUEUE_KIND_META) {
            DispatchMeta(Data);
        } else if (Kind == IPCON_QUEUE_KIND_PACKET && Context->PacketDispatchAllowed.load()) {
            DispatchPacket(Data);
        }
    }
    delete Context;
    std::lock_guard Lock(CallbackThreadsMutex);
    --CallbackThreads;
    CallbackThreadsEnded.notify_all();
}

void TIPConnection::DisconnectProbeLoop(TWrapperThread* /*Thread*/, void* /*Opaque*/)
{
    const TByteArray Probe = CreateRequestPacket(nullptr, IPCON_FUNCTION_DISCONNECT_PROBE, 8);
    TBlockingQueue& Queue = *DisconnectProbeQueue;
    for (;;) {
        uint8_t Kind = 0;
        TByteArray Item;
        if (Queue.Dequeue(Kind, Item, IPCON_DISCONNECT_PROBE_INTERVAL)) {
            return;
        }
        if (!DisconnectProbeFlag.load()) {
            DisconnectProbeFlag.store(true);
            continue;
        }
        // Whoever holds the socket lock may be closing the connection and waiting for this
        // thread: between tries for the lock, wait for the stop signal instead.
        while (!SocketMutex.try_lock()) {
            if (Queue.Dequeue(Kind, Item, 1)) {
                return;
            }
        }
        std::lock_guard Lock(SocketMutex, std::adopt_lock);
        int Error = 0;
        if (!SendAll(Socket.load(), Probe, Error)) {
            HandleDisconnectByPeer(IPCON_DISCONNECT_REASON_ERROR, SocketID.load(), false);
            return;
        }
    }
}

void TIPConnection::HandleDisconnectByPeer(uint8_t DisconnectReason, uint32_t SocketID_, bool DisconnectImmediately)
{
    AutoReconnectAllowed.store(true);
    if (DisconnectImmediately) {
        DisconnectUnlocked();
    }
    TByteArray Meta(6, 0);
    Meta[0] = IPCON_CALLBACK_DISCONNECTED;
    Meta[1] = DisconnectReason;
    LEConvertUInt32To(SocketID_, 2, Meta);
    QueueMeta(Callback, std::move(Meta));
}
