// The bodies of the connection's three worker threads.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "CallbackDispatch.h"
#include "IPConnectionImpl.h"

namespace deviceaccess::detail {

void TIPConnectionImpl::ReceiveLoop(int Fd)
{
    // Each receive thread reads the socket it was started for, never a newer one, and feeds the
    // receiver made for that socket; both are released only after this thread has been joined.
    TPacketReceiver& Feeder = *Receiver;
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
            Feeder.End(Length < 0 ? IPCON_DISCONNECT_REASON_ERROR : IPCON_DISCONNECT_REASON_SHUTDOWN);
            return;
        }
        if (!Feeder.Feed(Buffer, static_cast<size_t>(Length))) {
            return;
        }
    }
}

bool TIPConnectionImpl::OnOwnCallbackThread()
{
    std::lock_guard Lock(CallbackThreadsMutex);
    return std::find(RunningCallbackThreads.begin(), RunningCallbackThreads.end(), std::this_thread::get_id()) !=
           RunningCallbackThreads.end();
}

void TIPConnectionImpl::CallbackLoop(PCallbackContext Context)
{
    {
        std::lock_guard Lock(CallbackThreadsMutex);
        RunningCallbackThreads.push_back(std::this_thread::get_id());
    }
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
        } else if (Kind == IPCON_QUEUE_KIND_PACKET) {
            if (Context->PacketDispatchAllowed.load()) {
                DispatchCallbackPacket(&Owner, Devices, EnumerateCallback, Data);
            } else {
                // Queued before the connection was closed on request or after a failed send.
                DroppedCallbacks.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    delete Context;
    std::lock_guard Lock(CallbackThreadsMutex);
    std::erase(RunningCallbackThreads, std::this_thread::get_id());
    --CallbackThreads;
    CallbackThreadsEnded.notify_all();
}

void TIPConnectionImpl::DisconnectProbeLoop()
{
    const TByteArray Probe = CreateConnectionRequest(IPCON_FUNCTION_DISCONNECT_PROBE);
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
            // This thread cannot close the socket (closing joins it), and a probe cut short must
            // be followed by no other packet: nothing more can be written once it is shut down.
            ::shutdown(Socket.load(), SHUT_RDWR);
            HandleDisconnectByPeer(IPCON_DISCONNECT_REASON_ERROR, SocketID.load(), false);
            return;
        }
    }
}

} // namespace deviceaccess::detail
