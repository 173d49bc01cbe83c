#pragma once

// The connection's state and its threads' bodies, behind TIPConnection. Not installed: only the
// library's own code sees it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BlockingQueue.h"
#include "DeviceTable.h"
#include "HandlerProperty.h"
#include "IPConnection.h"
#include "PacketReceiver.h"
#include "QueueKinds.h"
#include "TimedSemaphore.h"
#include "WakeEvent.h"
#include "WrapperThread.h"

namespace deviceaccess::detail {

// The callback thread and its queue. Created by the first connect attempt; the callback thread
// frees it when it leaves its loop.
struct TCallbackContext {
    // Bounded for callback packets, so that a daemon that sends them faster than the handlers
    // return cannot grow the process without end; notices and exit items always get in.
    TBlockingQueue Queue{IPCON_QUEUE_KIND_PACKET, IPCON_CALLBACK_QUEUE_LIMIT};
    std::recursive_mutex Mutex;
    std::atomic<bool> PacketDispatchAllowed{false};
    std::unique_ptr<TWrapperThread> Thread;
};
using PCallbackContext = TCallbackContext*;

class TIPConnectionImpl {
public:
    explicit TIPConnectionImpl(TIPConnection& Owner);
    TIPConnectionImpl(const TIPConnectionImpl&) = delete;
    TIPConnectionImpl& operator=(const TIPConnectionImpl&) = delete;
    ~TIPConnectionImpl();
    // Stops every thread and reconnect attempt, in any state, and waits for callback threads
    // that were left to end by themselves.
    void Shutdown();

    // IPConnection.cpp: connecting, closing, sending.
    void Connect(const std::string& Host, uint16_t Port);
    // Disconnect, and the variant of EnsureDisconnected and the destructor that also stops a
    // remaining callback thread and raises nothing when there is nothing to close.
    void Stop(bool RaiseWhenIdle);
    // TIPConnection::Close: closed for good, then Stop(false).
    void Close();
    bool IsConnected() const { return Socket.load() != INVALID_SOCKET; }
    // Whether the calling thread is one of this connection's callback threads, the current one
    // or one left to end after a Disconnect in a handler.
    bool OnOwnCallbackThread();
    uint8_t GetConnectionState() const;
    void SendRequest(const TByteArray& Request);
    uint8_t TakeSequenceNumber();
    // A request of the connection itself: UID 0, no payload, no response expected.
    TByteArray CreateConnectionRequest(uint8_t FunctionID);

    // IPConnectionReconnect.cpp: the report of a lost connection and the automatic reconnection.
    void SetAutoReconnect(bool AutoReconnect_);
    void HandleDisconnectByPeer(uint8_t DisconnectReason, uint32_t SocketID_, bool DisconnectImmediately);
    void ReconnectAfterLoss();
    // A lost connection is closed and will be tried again: from now on the state reads PENDING,
    // also during the pause and the disconnected handler before the first attempt. Under the
    // socket lock.
    void MarkReconnectPending();

    TIPConnection& Owner;
    // Both in ms; 0: no limit.
    std::atomic<uint32_t> Timeout{2500};
    std::atomic<uint32_t> ConnectTimeout{IPCON_CONNECT_TIMEOUT};
    // Callback packets that the full callback queue dropped, over the connection's whole life.
    std::atomic<uint64_t> DroppedCallbacks{0};
    TDeviceTable Devices;
    std::atomic<bool> AutoReconnect{true};
    TTimedSemaphore Waiter;
    THandlerProperty<TIPConnectionNotifyEnumerate> EnumerateCallback;
    THandlerProperty<TIPConnectionNotifyConnected> ConnectedCallback;
    THandlerProperty<TIPConnectionNotifyDisconnected> DisconnectedCallback;

private:
    void ConnectUnlocked(bool IsAutoReconnect);
    // Publishes Event as the wake event of the connect or send that holds the socket lock, for
    // as long as it lives; the one it replaces comes back after it.
    class TPublishedWake {
    public:
        TPublishedWake(TIPConnectionImpl& Self, TWakeEvent* Event);
        ~TPublishedWake();
        TPublishedWake(const TPublishedWake&) = delete;
        TPublishedWake& operator=(const TPublishedWake&) = delete;

    private:
        TIPConnectionImpl& Self;
        TWakeEvent* Before;
    };
    void DisconnectUnlocked();
    static std::string GetLastSocketError(int Error);
    void QueueMeta(PCallbackContext Context, TByteArray Meta);
    bool SendAll(int32_t Fd, const TByteArray& Data, int& Error);

    // IPConnectionThreads.cpp: the bodies of the three worker threads.
    void ReceiveLoop(int Fd);
    void CallbackLoop(PCallbackContext Context);
    void DisconnectProbeLoop();

    // IPConnectionDispatch.cpp: the connection's notices on the callback thread.
    void DispatchMeta(const TByteArray& Meta);

    // Sleeps up to Milliseconds; returns early once reconnecting is no longer allowed.
    void ReconnectPause(int32_t Milliseconds);
    void StopReconnecting();
    // Traffic was seen. Written only when set, so the hot paths do not fight over the flag's
    // cache line.
    void ClearDisconnectProbeFlag()
    {
        if (DisconnectProbeFlag.load(std::memory_order_relaxed)) {
            DisconnectProbeFlag.store(false);
        }
    }

    std::string Host;
    uint16_t Port = 0;
    std::atomic<bool> AutoReconnectAllowed{false};
    std::atomic<bool> AutoReconnectPending{false};
    std::atomic<bool> ReceiveFlag{false};
    std::unique_ptr<TPacketReceiver> Receiver;
    std::unique_ptr<TWrapperThread> ReceiveThread;
    PCallbackContext Callback = nullptr;
    std::atomic<bool> DisconnectProbeFlag{false};
    std::unique_ptr<TBlockingQueue> DisconnectProbeQueue;
    std::unique_ptr<TWrapperThread> DisconnectProbeThread;
    std::mutex SequenceNumberMutex;
    uint8_t NextSequenceNumber = 0;
    std::recursive_mutex SocketMutex;
    std::atomic<int32_t> Socket{INVALID_SOCKET};
    std::atomic<uint32_t> SocketID{0};
    // Lets a new receive thread start reading once its connection's connected notice is queued.
    TTimedSemaphore ReceiveStart;

    // Wakes a reconnect pause when reconnecting stops being allowed. Taken alone, or after the
    // socket lock.
    std::mutex ReconnectWakeMutex;
    std::condition_variable ReconnectWake;
    // The wake event of the connect attempt or the blocked send under way (both hold the socket
    // lock), raised with the above, without the socket lock, to end its waits at once: a
    // reconnect attempt gives up when reconnecting stopped, anything gives up once closed for
    // good. Guarded by ReconnectWakeMutex.
    TWakeEvent* HolderWake = nullptr;
    // Set once by Close, never cleared: no connect succeeds and no send waits any more.
    std::atomic<bool> ClosedForGood{false};

    // Callback threads that are still running, detached ones included; the destructor waits
    // for them so that none runs against a destroyed connection. Running lists those that have
    // entered their loop. (Ids, not a thread_local mark: a thread_local in the library would make
    // every program that links it need the dynamic loader's TLS entry point.)
    std::mutex CallbackThreadsMutex;
    std::condition_variable CallbackThreadsEnded;
    int32_t CallbackThreads = 0;
    std::vector<std::thread::id> RunningCallbackThreads;
};

} // namespace deviceaccess::detail
