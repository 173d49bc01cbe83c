#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ByteArray.h"
#include "DeviceTable.h"
#include "Exceptions.h"
#include "PacketHeader.h"

namespace deviceaccess {

inline constexpr int32_t IPCON_DISCONNECT_PROBE_INTERVAL = 5000;

// Milliseconds that one connect attempt, name resolution and handshake together, may take by
// default: a handshake whose SYN is lost is retried after 1, 3 and 7 s, so this lets three
// retries through.
inline constexpr uint32_t IPCON_CONNECT_TIMEOUT = 10000;

// Callback packets the callback queue holds at most; one more drops the oldest queued one.
// Connected and disconnected notices are never dropped.
inline constexpr size_t IPCON_CALLBACK_QUEUE_LIMIT = 65536;

inline constexpr uint8_t IPCON_CONNECT_REASON_REQUEST = 0;
inline constexpr uint8_t IPCON_CONNECT_REASON_AUTO_RECONNECT = 1;

inline constexpr uint8_t IPCON_DISCONNECT_REASON_REQUEST = 0;
inline constexpr uint8_t IPCON_DISCONNECT_REASON_ERROR = 1;
inline constexpr uint8_t IPCON_DISCONNECT_REASON_SHUTDOWN = 2;

inline constexpr uint8_t IPCON_CONNECTION_STATE_DISCONNECTED = 0;
inline constexpr uint8_t IPCON_CONNECTION_STATE_CONNECTED = 1;
inline constexpr uint8_t IPCON_CONNECTION_STATE_PENDING = 2;

namespace detail {
class TIPConnectionImpl;
}

class TIPConnection;

using TIPConnectionNotifyConnected = std::function<void(TIPConnection* Sender, uint8_t ConnectReason)>;
using TIPConnectionNotifyDisconnected = std::function<void(TIPConnection* Sender, uint8_t DisconnectReason)>;
using TIPConnectionNotifyEnumerate =
    std::function<void(TIPConnection* Sender, const std::string& UID, const std::string& ConnectedUID, char Position,
                       const TVersionNumber& HardwareVersion, const TVersionNumber& FirmwareVersion,
                       uint16_t DeviceIdentifier, uint8_t EnumerationType)>;

// The connection to the device daemon.
// Threads: Connect starts a callback thread (runs every handler and every automatic reconnect
// attempt, in queue order), a receive thread (frames and routes what arrives, never runs
// application code) and a disconnect-probe thread (looks every 5000 ms and sends a probe when a
// whole interval passed without traffic).
// Every public operation may be called from any thread, handlers included: a handler that calls
// Disconnect, Enumerate or a device getter on its own connection does not deadlock.
// A connection must not be destroyed from one of its own handlers (the destructor would wait for
// the thread it runs on: it aborts the program instead, saying why). Destroy its devices before
// it, not at the same time on another thread; a device left over raises "Not connected".
class TIPConnection {
public:
    TIPConnection();
    TIPConnection(const TIPConnection&) = delete;
    TIPConnection& operator=(const TIPConnection&) = delete;
    // Stops every thread and reconnect attempt the connection owns, in any state.
    virtual ~TIPConnection();

    // Host is a name or a dotted IPv4 address: the library connects over IPv4 only, and an IPv6
    // address raises "Could not resolve host: ::1 (an IPv6 address: ...)". While automatic
    // reconnect attempts run, it waits for the attempt under way, then connects to Host and Port
    // itself: on success the attempts end (OnConnected gets IPCON_CONNECT_REASON_REQUEST), on
    // failure it raises and the attempts go on, to the Host and Port given here.
    void Connect(const std::string& Host, uint16_t Port);
    // Raises ENotConnectedException when there is nothing to close: neither a connection nor
    // pending reconnect attempts.
    void Disconnect();
    // Leaves the connection closed, whatever its state, and raises nothing: closes an open
    // connection, ends pending reconnect attempts and stops a callback thread left by a failed
    // connect or a lost connection. For closing down, where the daemon may close the connection
    // at any moment: `if (IsConnected()) Disconnect();` raises when it does so between the two
    // calls, and lets pending reconnect attempts go on. OnDisconnected gets
    // IPCON_DISCONNECT_REASON_REQUEST only when a connection or reconnection was ended.
    void EnsureDisconnected();
    // Closes the connection for good, from any thread, and ends at once whatever another thread
    // waits for in it: a Connect in progress (resolving or in its handshake) raises
    // EClosedException; a call awaiting its response raises EResponseLostException (its request
    // went out whole, so the board may have applied it); a send that could not finish raises
    // ENotConnectedException and the connection is closed under it (the daemon drops a packet
    // cut short, so nothing of it was applied); reconnect attempts end. Afterwards every Connect
    // raises EClosedException and every request ENotConnectedException, at once. Otherwise as
    // EnsureDisconnected: raises nothing, and returns once the callback thread has run
    // OnDisconnected (IPCON_DISCONNECT_REASON_REQUEST when it ended a connection) and ended, or at
    // once inside a handler.
    void Close();
    uint8_t GetConnectionState() const;
    bool IsConnected() const;

    void SetAutoReconnect(bool AutoReconnect);
    bool GetAutoReconnect() const;
    // How long a device call waits for its response and a send may take, in ms; 2500 by
    // default, 0: no limit.
    void SetTimeout(uint32_t Timeout);
    uint32_t GetTimeout() const;
    // The bound of each connect attempt, Connect's and every automatic reconnect's: name
    // resolution and handshake together, in ms. IPCON_CONNECT_TIMEOUT by default, 0: no limit
    // (the kernel's own SYN retries, about two minutes, still end a handshake).
    void SetConnectTimeout(uint32_t ConnectTimeout);
    uint32_t GetConnectTimeout() const;

    // Callback packets dropped since the connection was created: those the callback queue
    // dropped because it held IPCON_CALLBACK_QUEUE_LIMIT of them already (the oldest go first),
    // and those still queued when the connection was closed by Disconnect, EnsureDisconnected,
    // the destructor or a failed send.
    uint64_t GetDroppedCallbacks() const;

    void Wait();
    void Unwait();

    void Enumerate();

    // Sends one complete request packet. Raises ENotConnectedException when there is no
    // connection or the send fails (the connection is then closed and the loss reported).
    void SendRequest(const TByteArray& Request);

    // A new request of Len bytes (8 to 255) with the header filled in and a zero payload; a Len
    // below 8 raises EQuandelException. Device may be null for a connection-level request. Defined with the device layer
    // (devices/Device.cpp), the one place that reads both a device and the connection.
    TByteArray CreateRequestPacket(TDevice* Device, uint8_t FunctionID, uint8_t Len);

    void OnConnected(TIPConnectionNotifyConnected Handler);
    TIPConnectionNotifyConnected OnConnected() const;
    void OnDisconnected(TIPConnectionNotifyDisconnected Handler);
    TIPConnectionNotifyDisconnected OnDisconnected() const;
    void OnEnumerate(TIPConnectionNotifyEnumerate Handler);
    TIPConnectionNotifyEnumerate OnEnumerate() const;

    TDeviceTable& GetDevices();

private:
    // A device takes another number when the one its request was built with is still held for
    // a late response.
    friend class TDevice;
    // The next request's sequence number: 1 to 15, then 1 again, across every request of the
    // connection.
    uint8_t TakeSequenceNumber();

    std::unique_ptr<detail::TIPConnectionImpl> Impl;
};

} // namespace deviceaccess
