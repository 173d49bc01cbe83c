#pragma once

#include <cstdint>

#include "connection/ByteArray.h"
#include "connection/Exceptions.h"

// Packet header, 8 bytes, then 0 to 247 payload bytes:
//   0..3  UID, little-endian (0 in connection-level requests)
//   4     length of the whole packet, 8..255
//   5     function ID, or callback ID
//   6     bits 7-4 sequence number (0 marks a callback), bit 3 response expected
//   7     bits 7-6 error code

inline constexpr uint8_t IPCON_HEADER_LENGTH = 8;
inline constexpr uint8_t IPCON_MAX_PACKET_LENGTH = 255;

inline constexpr uint8_t IPCON_FUNCTION_DISCONNECT_PROBE = 128;
inline constexpr uint8_t IPCON_CALLBACK_ENUMERATE = 253;
inline constexpr uint8_t IPCON_FUNCTION_ENUMERATE = 254;

inline constexpr uint8_t IPCON_ENUMERATION_TYPE_AVAILABLE = 0;
inline constexpr uint8_t IPCON_ENUMERATION_TYPE_CONNECTED = 1;
inline constexpr uint8_t IPCON_ENUMERATION_TYPE_DISCONNECTED = 2;

inline constexpr uint8_t IPCON_CALLBACK_CONNECTED = 0;
inline constexpr uint8_t IPCON_CALLBACK_DISCONNECTED = 1;

inline constexpr uint8_t IPCON_QUEUE_KIND_EXIT = 0;
inline constexpr uint8_t IPCON_QUEUE_KIND_DESTROY_AND_EXIT = 1;
inline constexpr uint8_t IPCON_QUEUE_KIND_META = 2;
inline constexpr uint8_t IPCON_QUEUE_KIND_PACKET = 3;

inline constexpr int32_t IPCON_DISCONNECT_PROBE_INTERVAL = 5000;

inline constexpr uint8_t IPCON_CONNECT_REASON_REQUEST = 0;
inline constexpr uint8_t IPCON_CONNECT_REASON_AUTO_RECONNECT = 1;

inline constexpr uint8_t IPCON_DISCONNECT_REASON_REQUEST = 0;
inline constexpr uint8_t IPCON_DISCONNECT_REASON_ERROR = 1;
inline constexpr uint8_t IPCON_DISCONNECT_REASON_SHUTDOWN = 2;

inline constexpr uint8_t IPCON_CONNECTION_STATE_DISCONNECTED = 0;
inline constexpr uint8_t IPCON_CONNECTION_STATE_CONNECTED = 1;
inline constexpr uint8_t IPCON_CONNECTION_STATE_PENDING = 2;

inline constexpr int32_t INVALID_SOCKET = -1;

// Header readers. Each expects a packet of at least 8 bytes; none checks the length.
uint32_t GetUIDFromData(const TByteArray& Data);
uint8_t GetLengthFromData(const TByteArray& Data);
uint8_t GetFunctionIDFromData(const TByteArray& Data);
uint8_t GetSequenceNumberFromData(const TByteArray& Data);
bool GetResponseExpectedFromData(const TByteArray& Data);
uint8_t GetErrorCodeFromData(const TByteArray& Data);

// ---------------------------------------------------------------------------------------------
// The connection to the device daemon.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "connection/BlockingQueue.h"
#include "connection/HandlerProperty.h"
#include "connection/PacketFramer.h"
#include "connection/TimedSemaphore.h"
#include "connection/WrapperThread.h"
#include "devices/Device.h"

class TIPConnection;

using TIPConnectionNotifyConnected = std::function<void(TIPConnection* Sender, uint8_t ConnectReason)>;
using TIPConnectionNotifyDisconnected = std::function<void(TIPConnection* Sender, uint8_t DisconnectReason)>;
using TIPConnectionNotifyEnumerate =
    std::function<void(TIPConnection* Sender, const std::string& UID, const std::string& ConnectedUID, char Position,
                       const TVersionNumber& HardwareVersion, const TVersionNumber& FirmwareVersion,
                       uint16_t DeviceIdentifier, uint8_t EnumerationType)>;

// The callback thread and its queue. Created by the first connect attempt; the callback thread
// frees it when it leaves its loop.
struct TCallbackContext {
    TBlockingQueue Queue;
    std::recursive_mutex Mutex;
    std::atomic<bool> PacketDispatchAllowed{false};
    std::unique_ptr<TWrapperThread> Thread;
};
using PCallbackContext = TCallbackContext*;

// Threads: Connect starts a callback thread (runs every handler and every automatic reconnect
// attempt, in queue order), a receive thread (frames and routes what arrives, never runs
// application code) and a disconnect-probe thread (sends a probe after 5000 ms without traffic).
// Every public operation may be called from any thread, handlers included: a handler that calls
// Disconnect, Enumerate or a device getter on its own connection does not deadlock.
// A connection must not be destroyed from one of its own handlers, and its devices must be
// destroyed before it.
class TIPConnection {
public:
    TIPConnection();
    TIPConnection(const TIPConnection&) = delete;
    TIPConnection& operator=(const TIPConnection&) = delete;
    // Stops every thread and reconnect attempt the connection owns, in any state.
    virtual ~TIPConnection();

    void Connect(const std::string& Host, uint16_t Port);
    void Disconnect();
    uint8_t GetConnectionState() const;
    bool IsConnected() const { return Socket.load() != INVALID_SOCKET; }

    void SetAutoReconnect(bool AutoReconnect);
    bool GetAutoReconnect() const { return AutoReconnect.load(); }
    void SetTimeout(uint32_t Timeout);
    uint32_t GetTimeout() const { return static_cast<uint32_t>(Timeout.load()); }

    void Wait();
    void Unwait();

    void Enumerate();

    // Sends one complete request packet. Raises ENotConnectedException when there is no
    // connection or the send fails (the connection is then closed and the loss reported).
    void SendRequest(const TByteArray& Request);

    // A new request of Len bytes (8 to 255) with the header filled in and a zero payload.
    // Device may be null for a connection-level request.
    TByteArray CreateRequestPacket(TDevice* Device, uint8_t FunctionID, uint8_t Len);

    void OnConnected(TIPConnectionNotifyConnected Handler) { ConnectedCallback.Set(std::move(Handler)); }
    TIPConnectionNotifyConnected OnConnected() const { return ConnectedCallback.GetCopy(); }
    void OnDisconnected(TIPConnectionNotifyDisconnected Handler) { DisconnectedCallback.Set(std::move(Handler)); }
    TIPConnectionNotifyDisconnected OnDisconnected() const { return DisconnectedCallback.GetCopy(); }
    void OnEnumerate(TIPConnectionNotifyEnumerate Handler) { EnumerateCallback.Set(std::move(Handler)); }
    TIPConnectionNotifyEnumerate OnEnumerate() const { return EnumerateCallback.GetCopy(); }

    TDeviceTable& GetDevices() { return Devices; }

private:
    friend class TIPConnectionTestAccess;

    void ConnectUnlocked(bool IsAutoReconnect);
    void DisconnectUnlocked();
    // Disconnect, and the destructor's variant that also stops a remaining callback thread
    // and raises nothing when there is nothing to close.
    void Stop(bool RaiseWhenIdle);
    static std::string GetLastSocketError(int Error);

    void ReceiveLoop(TWrapperThread* Thread, void* Opaque);
    void CallbackLoop(TWrapperThread* Thread, void* Opaque);
    void DisconnectProbeLoop(TWrapperThread* Thread, void* Opaque);
    void HandleDisconnectByPeer(uint8_t DisconnectReason, uint32_t SocketID_, bool DisconnectImmediately);

    void HandleResponse(TByteArray Packet);
    void DispatchMeta(const TByteArray& Meta);
    void DispatchPacket(const TByteArray& Packet);
    void QueueMeta(PCallbackContext Context, TByteArray Meta);
    bool SendAll(int32_t Fd, const TByteArray& Data, int& Error);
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

    std::atomic<int32_t> Timeout{2500};
    TDeviceTable Devices;
    std::string Host;
    uint16_t Port = 0;
    std::atomic<bool> AutoReconnect{true};
    std::atomic<bool> AutoReconnectAllowed{false};
    std::atomic<bool> AutoReconnectPending{false};
    std::atomic<bool> ReceiveFlag{false};
    std::unique_ptr<TWrapperThread> ReceiveThread;
    PCallbackContext Callback = nullptr;
    std::atomic<bool> DisconnectProbeFlag{false};
    std::unique_ptr<TBlockingQueue> DisconnectProbeQueue;
    std::unique_ptr<TWrapperThread> DisconnectProbeThread;
    std::mutex SequenceNumberMutex;
    uint8_t NextSequenceNumber = 0;
    TPacketFramer PendingData;
    std::recursive_mutex SocketMutex;
    std::atomic<int32_t> Socket{INVALID_SOCKET};
    std::atomic<uint32_t> SocketID{0};
    TTimedSemaphore Waiter;
    // Lets a new receive thread start reading once its connection's connected notice is queued.
    TTimedSemaphore ReceiveStart;
    THandlerProperty<TIPConnectionNotifyEnumerate> EnumerateCallback;
    THandlerProperty<TIPConnectionNotifyConnected> ConnectedCallback;
    THandlerProperty<TIPConnectionNotifyDisconnected> DisconnectedCallback;

    // Wakes a reconnect pause when reconnecting stops being allowed.
    std::mutex ReconnectWakeMutex;
    std::condition_variable ReconnectWake;

    // Callback threads that are still running, detached ones included; the destructor waits
    // for them so that none runs against a destroyed connection.
    std::mutex CallbackThreadsMutex;
    std::condition_variable CallbackThreadsEnded;
    int32_t CallbackThreads = 0;
};
