#include "IPConnectionImpl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "BoundedConnect.h"
#include "TestSeam.h"

namespace deviceaccess {

using namespace detail;

TIPConnectionImpl::TIPConnectionImpl(TIPConnection& Owner_) : Owner(Owner_) {}

TIPConnectionImpl::~TIPConnectionImpl() = default;

void TIPConnectionImpl::Shutdown()
{
    Stop(false);
    std::unique_lock Lock(CallbackThreadsMutex);
    CallbackThreadsEnded.wait(Lock, [this] { return CallbackThreads == 0; });
}

std::string TIPConnectionImpl::GetLastSocketError(int Error)
{
    char Buffer[256];
    // The GNU strerror_r returns the text, in Buffer or in static storage.
    return strerror_r(Error, Buffer, sizeof(Buffer));
}

uint8_t TIPConnectionImpl::TakeSequenceNumber()
{
    std::lock_guard Lock(SequenceNumberMutex);
    const auto SequenceNumber = static_cast<uint8_t>(NextSequenceNumber + 1);
    NextSequenceNumber = SequenceNumber % 15;
    return SequenceNumber;
}

TByteArray TIPConnectionImpl::CreateConnectionRequest(uint8_t FunctionID)
{
    return BuildRequestPacket(0, FunctionID, TakeSequenceNumber(), false, IPCON_HEADER_LENGTH);
}

void TIPConnectionImpl::Connect(const std::string& Host_, uint16_t Port_)
{
    std::lock_guard Lock(SocketMutex);
    TestSeam("connect-locked");
    if (IsConnected()) {
        throw EAlreadyConnectedException("Already connected to " + Host + ":" + std::to_string(Port));
    }
    Host = Host_;
    Port = Port_;
    ConnectUnlocked(false);
}

TIPConnectionImpl::TPublishedWake::TPublishedWake(TIPConnectionImpl& Self_, TWakeEvent* Event) : Self(Self_)
{
    std::lock_guard Lock(Self.ReconnectWakeMutex);
    Before = Self.HolderWake;
    Self.HolderWake = Event;
}

TIPConnectionImpl::TPublishedWake::~TPublishedWake()
{
    std::lock_guard Lock(Self.ReconnectWakeMutex);
    Self.HolderWake = Before;
}

void TIPConnectionImpl::Close()
{
    // Set before Stop raises the holder's wake event: a connect or send either sees it when it
    // publishes its event, or is woken and sees it then.
    ClosedForGood.store(true);
    Stop(false);
}

void TIPConnectionImpl::ConnectUnlocked(bool IsAutoReconnect)
{
    // Before a callback thread is started for nothing.
    if (ClosedForGood.load()) {
        throw EClosedException("Could not connect socket: the connection is closed for good (Close)");
    }
    if (Callback == nullptr) {
        auto Context = std::make_unique<TCallbackContext>();
        {
            std::lock_guard Lock(CallbackThreadsMutex);
            ++CallbackThreads;
        }
        try {
            Context->Thread = std::make_unique<TWrapperThread>(
                [this](TWrapperThread*, void* Opaque) { CallbackLoop(static_cast<PCallbackContext>(Opaque)); },
                Context.get());
        } catch (...) {
            std::lock_guard Lock(CallbackThreadsMutex);
            --CallbackThreads;
            throw;
        }
        Callback = Context.release();
    }

    // A connect attempt publishes a wake event for as long as it runs, so that a stop or a Close,
    // which cannot take the socket lock that the attempt holds, ends its waits at once. An event
    // of its own: it costs a descriptor only while connecting.
    TWakeEvent Wake;
    const TPublishedWake Published(*this, &Wake);
    // Published first and looked at after: a stop either came before and is seen here, or
    // raises the event.
    const TConnectCancel Cancel{&Wake, [this, IsAutoReconnect] {
                                    return ClosedForGood.load() || (IsAutoReconnect && (!AutoReconnectAllowed.load() ||
                                                                                        !AutoReconnect.load()));
                                }};
    const auto Cancelled = [this] {
        if (ClosedForGood.load()) {
            throw EClosedException("Could not connect socket: the connection was closed for good (Close) meanwhile");
        }
        throw Exception("Could not connect socket: " + GetLastSocketError(ECANCELED));
    };
    if (Cancel.Cancelled()) {
        Cancelled();
    }

    const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (Fd < 0) {
        throw Exception("Could not create socket: " + GetLastSocketError(errno));
    }
    const auto Fail = [Fd, &Cancelled](const std::string& Message, int Error = 0) {
        ::close(Fd);
        if (Error == ECANCELED) {
            Cancelled();
        }
        throw Exception(Message);
    };
    const int One = 1;
    if (::setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof(One)) < 0) {
        Fail("Could not set TCP_NODELAY socket option: " + GetLastSocketError(errno));
    }
    // Only IPv4 is spoken; an IPv6 address text would otherwise read as an unknown host name.
    if (Host.find(':') != std::string::npos) {
        Fail("Could not resolve host: " + Host + " (an IPv6 address: the library connects over IPv4 only)");
    }
    // Resolution and handshake share one bound; 0 sets none.
    const uint32_t Bound = ConnectTimeout.load();
    const auto Deadline = Bound == 0 ? TConnectClock::time_point::max()
                                     : TConnectClock::now() + std::chrono::milliseconds(Bound);
    sockaddr_in Address{};
    int Error = 0;
    try {
        Error = ResolveIPv4Within(Host, Deadline, Cancel, Address.sin_addr);
    } catch (const std::exception& Failure) {
        Fail(Failure.what());
    }
    if (Error == ENOENT) {
        Fail("Could not resolve host: " + Host);
    }
    // The name server did not answer: no handshake was tried, so the time-out is the name's.
    if (Error == ETIMEDOUT) {
        Fail("Could not resolve host: " + Host + " (no answer within " + std::to_string(Bound) + " ms)");
    }
    if (Error == ECANCELED) {
        Fail("", Error);
    }
    Address.sin_family = AF_INET;
    Address.sin_port = htons(Port);
    if (Error == 0) {
        Error = ConnectWithin(Fd, Address, Deadline, Cancel);
    }
    if (Error != 0) {
        Fail("Could not connect socket: " + GetLastSocketError(Error), Error);
    }
    // The receive thread blocks; the senders bound their own waits (SendAll).
    if (::fcntl(Fd, F_SETFL, ::fcntl(Fd, F_GETFL) & ~O_NONBLOCK) < 0) {
        Fail("Could not connect socket: " + GetLastSocketError(errno));
    }

    SocketID.store(SocketID.load() + 1);
    // Before the receive thread starts: no response of an earlier connection can come over this
    // one, so the numbers held for late ones come free.
    Devices.ForgetHeldNumbers();
    // Cleared before the receive thread starts: a loss it reports at once must not be forgotten.
    const bool ReconnectWasAllowed = AutoReconnectAllowed.exchange(false);
    try {
        DisconnectProbeFlag.store(true);
        DisconnectProbeQueue = std::make_unique<TBlockingQueue>();
        DisconnectProbeThread =
            std::make_unique<TWrapperThread>([this](TWrapperThread*, void*) { DisconnectProbeLoop(); }, nullptr);
        Receiver = std::make_unique<TPacketReceiver>(
            TReceiveTargets{Devices, Callback->Queue, EnumerateCallback, DisconnectProbeFlag, AutoReconnectAllowed,
                            DroppedCallbacks},
            SocketID.load());
        Callback->PacketDispatchAllowed.store(true);
        ReceiveFlag.store(true);
        ReceiveThread =
            std::make_unique<TWrapperThread>([this, Fd](TWrapperThread*, void*) { ReceiveLoop(Fd); }, nullptr);
    } catch (...) {
        // A worker that could not start: stop what did start and leave no socket open.
        ReceiveFlag.store(false);
        if (DisconnectProbeThread) {
            DisconnectProbeQueue->Enqueue(IPCON_QUEUE_KIND_EXIT, {});
            DisconnectProbeThread.reset();
        }
        DisconnectProbeQueue.reset();
        Receiver.reset();
        ::close(Fd);
        AutoReconnectAllowed.store(ReconnectWasAllowed);
        throw;
    }
    Socket.store(Fd);

    AutoReconnectPending.store(false);
    QueueMeta(Callback, {IPCON_CALLBACK_CONNECTED,
                         IsAutoReconnect ? IPCON_CONNECT_REASON_AUTO_RECONNECT : IPCON_CONNECT_REASON_REQUEST});
    // Only now may the receive thread report a loss: its notice comes after the connected one.
    ReceiveStart.Release();
}

void TIPConnectionImpl::QueueMeta(PCallbackContext Context, TByteArray Meta)
{
    if (Context != nullptr) {
        Context->Queue.Enqueue(IPCON_QUEUE_KIND_META, std::move(Meta));
    }
}

void TIPConnectionImpl::DisconnectUnlocked()
{
    if (DisconnectProbeThread) {
        DisconnectProbeQueue->Enqueue(IPCON_QUEUE_KIND_EXIT, {});
        DisconnectProbeThread->Join();
        DisconnectProbeThread.reset();
    }
    DisconnectProbeQueue.reset();
    if (Callback != nullptr) {
        Callback->PacketDispatchAllowed.store(false);
    }
    ReceiveFlag.store(false);
    const int Fd = Socket.load();
    if (Fd != INVALID_SOCKET) {
        ::shutdown(Fd, SHUT_RDWR);
    }
    if (ReceiveThread) {
        ReceiveThread->Join();
        ReceiveThread.reset();
    }
    Receiver.reset();
    if (Fd != INVALID_SOCKET) {
        ::close(Fd);
    }
    Socket.store(INVALID_SOCKET);
}

void TIPConnectionImpl::Stop(bool RaiseWhenIdle)
{
    PCallbackContext Context = nullptr;
    bool Closed = false;
    // Before the lock: a reconnect attempt holds it until its connect ends, and this ends the
    // connect at once. The attempts may then find themselves stopped and clear the pending
    // state before this takes the lock; they were pending all the same.
    const bool WasPending = AutoReconnectPending.load();
    StopReconnecting();
    {
        std::lock_guard Lock(SocketMutex);
        StopReconnecting();
        // An open socket is closed whatever the reconnect flag says.
        if (IsConnected()) {
            DisconnectUnlocked();
            Closed = true;
        } else if (AutoReconnectPending.load() || WasPending) {
            Closed = true;
        } else if (RaiseWhenIdle) {
            throw ENotConnectedException("Not connected");
        }
        AutoReconnectPending.store(false);
        // A loss reported by the receive thread while it was being joined has set this again;
        // a requested disconnect is never followed by a reconnect.
        StopReconnecting();
        Context = Callback;
        Callback = nullptr;
    }
    TestSeam("disconnect-unlocked");
    if (Context == nullptr) {
        return;
    }
    if (Closed) {
        QueueMeta(Context, {IPCON_CALLBACK_DISCONNECTED, IPCON_DISCONNECT_REASON_REQUEST});
    }
    if (Context->Thread->IsCurrent()) {
        Context->Queue.Enqueue(IPCON_QUEUE_KIND_DESTROY_AND_EXIT, {});
        return;
    }
    std::unique_ptr<TWrapperThread> Thread = std::move(Context->Thread);
    // The callback thread frees the context; it is not touched after EXIT is queued.
    Context->Queue.Enqueue(IPCON_QUEUE_KIND_EXIT, {});
    Thread->Join();
}

uint8_t TIPConnectionImpl::GetConnectionState() const
{
    if (IsConnected()) {
        return IPCON_CONNECTION_STATE_CONNECTED;
    }
    if (AutoReconnectPending.load()) {
        return IPCON_CONNECTION_STATE_PENDING;
    }
    return IPCON_CONNECTION_STATE_DISCONNECTED;
}

bool TIPConnectionImpl::SendAll(int32_t Fd, const TByteArray& Data, int& Error)
{
    // A peer that stops reading must not hold a sender, and the socket lock it holds, for ever:
    // the whole packet gets the time-out as it is now, however many partial sends it takes (a
    // per-call limit such as SO_SNDTIMEO starts afresh after each one, and is fixed at connect).
    const uint32_t Limit = Timeout.load();
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Limit);
    size_t Sent = 0;
    std::unique_ptr<TWakeEvent> Wake;
    std::unique_ptr<TPublishedWake> Published;
    while (Sent < Data.size()) {
        const ssize_t Result = ::send(Fd, Data.data() + Sent, Data.size() - Sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (Result >= 0) {
            Sent += static_cast<size_t>(Result);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            Error = errno;
            return false;
        }
        int WaitMs = -1; // a time-out of 0 leaves the send unbounded
        if (Limit != 0) {
            const auto Left =
                std::chrono::ceil<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now()).count();
            if (Left <= 0) {
                Error = ETIMEDOUT;
                return false;
            }
            WaitMs = static_cast<int>(std::min<int64_t>(Left, INT_MAX));
        }
        // Only a send that blocks publishes a wake event, so that Close ends its wait: the common
        // one costs no descriptor.
        if (!Wake) {
            Wake = std::make_unique<TWakeEvent>();
            Published = std::make_unique<TPublishedWake>(*this, Wake.get());
        }
        if (ClosedForGood.load()) {
            Error = ECANCELED;
            return false;
        }
        pollfd Watched[2] = {{Fd, POLLOUT, 0}, {Wake->Descriptor(), POLLIN, 0}};
        if (::poll(Watched, 2, WaitMs) < 0 && errno != EINTR) {
            Error = errno;
            return false;
        }
        Wake->Clear();
    }
    return true;
}

void TIPConnectionImpl::SendRequest(const TByteArray& Request)
{
    // A reconnect attempt holds the socket lock for as long as its connect takes: while the
    // attempts run, a call fails at once instead of waiting behind one. Pending is read first;
    // a reconnect that succeeds meanwhile has opened the socket before it cleared pending.
    if (AutoReconnectPending.load() && !IsConnected()) {
        throw ENotConnectedException("Not connected");
    }
    std::lock_guard Lock(SocketMutex);
    if (!IsConnected()) {
        throw ENotConnectedException("Not connected");
    }
    int Error = 0;
    if (!SendAll(Socket.load(), Request, Error)) {
        if (Error == ECANCELED) {
            // Closed under the lock, before anyone writes after the packet cut short; Close
            // finds nothing open, so its notice is given here.
            DisconnectUnlocked();
            QueueMeta(Callback, {IPCON_CALLBACK_DISCONNECTED, IPCON_DISCONNECT_REASON_REQUEST});
        } else {
            HandleDisconnectByPeer(IPCON_DISCONNECT_REASON_ERROR, 0, true);
        }
        throw ENotConnectedException("Not connected");
    }
    ClearDisconnectProbeFlag();
}

// ---- TIPConnection: the public face ----

TIPConnection::TIPConnection() : Impl(std::make_unique<TIPConnectionImpl>(*this)) {}

TIPConnection::~TIPConnection()
{
    // The destructor waits until every callback thread has ended, this one too: it would wait
    // for ever, without a word. Ending the program and naming the mistake is kinder.
    if (Impl->OnOwnCallbackThread()) {
        std::fputs("TIPConnection destroyed from one of its own handlers, on its callback thread: its destructor "
                   "waits for that thread to end, which would never happen. Destroy it from another thread.\n",
                   stderr);
        std::abort();
    }
    // While the connection is whole: a handler that runs meanwhile may still call it.
    Impl->Shutdown();
}

void TIPConnection::Connect(const std::string& Host, uint16_t Port)
{
    Impl->Connect(Host, Port);
}

void TIPConnection::Disconnect()
{
    Impl->Stop(true);
}

void TIPConnection::EnsureDisconnected()
{
    Impl->Stop(false);
}

void TIPConnection::Close()
{
    Impl->Close();
}

uint8_t TIPConnection::GetConnectionState() const
{
    return Impl->GetConnectionState();
}

bool TIPConnection::IsConnected() const
{
    return Impl->IsConnected();
}

void TIPConnection::SetAutoReconnect(bool AutoReconnect)
{
    Impl->SetAutoReconnect(AutoReconnect);
}

bool TIPConnection::GetAutoReconnect() const
{
    return Impl->AutoReconnect.load();
}

void TIPConnection::SetTimeout(uint32_t Timeout)
{
    Impl->Timeout.store(Timeout);
}

uint32_t TIPConnection::GetTimeout() const
{
    return Impl->Timeout.load();
}

void TIPConnection::SetConnectTimeout(uint32_t ConnectTimeout)
{
    Impl->ConnectTimeout.store(ConnectTimeout);
}

uint32_t TIPConnection::GetConnectTimeout() const
{
    return Impl->ConnectTimeout.load();
}

uint64_t TIPConnection::GetDroppedCallbacks() const
{
    return Impl->DroppedCallbacks.load();
}

void TIPConnection::Wait()
{
    Impl->Waiter.Acquire(-1);
}

void TIPConnection::Unwait()
{
    Impl->Waiter.Release();
}

void TIPConnection::Enumerate()
{
    Impl->SendRequest(Impl->CreateConnectionRequest(IPCON_FUNCTION_ENUMERATE));
}

void TIPConnection::SendRequest(const TByteArray& Request)
{
    Impl->SendRequest(Request);
}

uint8_t TIPConnection::TakeSequenceNumber()
{
    return Impl->TakeSequenceNumber();
}

void TIPConnection::OnConnected(TIPConnectionNotifyConnected Handler)
{
    Impl->ConnectedCallback.Set(std::move(Handler));
}

TIPConnectionNotifyConnected TIPConnection::OnConnected() const
{
    return Impl->ConnectedCallback.GetCopy();
}

void TIPConnection::OnDisconnected(TIPConnectionNotifyDisconnected Handler)
{
    Impl->DisconnectedCallback.Set(std::move(Handler));
}

TIPConnectionNotifyDisconnected TIPConnection::OnDisconnected() const
{
    return Impl->DisconnectedCallback.GetCopy();
}

void TIPConnection::OnEnumerate(TIPConnectionNotifyEnumerate Handler)
{
    Impl->EnumerateCallback.Set(std::move(Handler));
}

TIPConnectionNotifyEnumerate TIPConnection::OnEnumerate() const
{
    return Impl->EnumerateCallback.GetCopy();
}

TDeviceTable& TIPConnection::GetDevices()
{
    return Impl->Devices;
}

} // namespace deviceaccess
