// Automatic reconnection: the report of a lost connection, which allows it, and the attempts
// that the callback thread makes after the loss's handler, until one succeeds or a disconnect,
// a connect or SetAutoReconnect(false) ends them.
#include <chrono>

#include "IPConnectionImpl.h"
#include "TestSeam.h"

namespace deviceaccess::detail {

namespace {

constexpr int32_t ReconnectPauseMs = 100;

} // namespace

void TIPConnectionImpl::HandleDisconnectByPeer(uint8_t DisconnectReason, uint32_t SocketID_, bool DisconnectImmediately)
{
    AutoReconnectAllowed.store(true);
    if (DisconnectImmediately) {
        DisconnectUnlocked();
        MarkReconnectPending();
    }
    QueueMeta(Callback, DisconnectedNotice(DisconnectReason, SocketID_));
}

void TIPConnectionImpl::MarkReconnectPending()
{
    if (AutoReconnect.load() && AutoReconnectAllowed.load() && !IsConnected()) {
        AutoReconnectPending.store(true);
    }
}

void TIPConnectionImpl::SetAutoReconnect(bool AutoReconnect_)
{
    AutoReconnect.store(AutoReconnect_);
    if (!AutoReconnect_) {
        StopReconnecting();
        // No attempt follows any more; one under way finds itself stopped. A connect that
        // succeeds meanwhile has cleared the flag itself.
        AutoReconnectPending.store(false);
    }
}

void TIPConnectionImpl::StopReconnecting()
{
    std::lock_guard Lock(ReconnectWakeMutex);
    AutoReconnectAllowed.store(false);
    ReconnectWake.notify_all();
    if (HolderWake != nullptr) {
        HolderWake->Raise();
    }
}

void TIPConnectionImpl::ReconnectPause(int32_t Milliseconds)
{
    std::unique_lock Lock(ReconnectWakeMutex);
    ReconnectWake.wait_for(Lock, std::chrono::milliseconds(Milliseconds),
                           [this] { return !AutoReconnectAllowed.load() || !AutoReconnect.load(); });
}

void TIPConnectionImpl::ReconnectAfterLoss()
{
    {
        // Decided and marked under the socket lock: an application's Connect either comes first,
        // and then there is nothing to do, or it waits until the attempts are marked pending.
        // Pending is never set while a socket is open.
        std::lock_guard Lock(SocketMutex);
        if (!AutoReconnect.load() || !AutoReconnectAllowed.load() || IsConnected()) {
            // Marked pending at the loss, while reconnecting was still allowed.
            if (!IsConnected()) {
                AutoReconnectPending.store(false);
            }
            return;
        }
        TestSeam("reconnect-decided");
        AutoReconnectPending.store(true);
    }
    TestSeam("reconnect-pending");
    for (;;) {
        bool Retry = false;
        {
            std::lock_guard Lock(SocketMutex);
            if (AutoReconnectAllowed.load() && AutoReconnect.load() && !ClosedForGood.load() && !IsConnected()) {
                try {
                    ConnectUnlocked(true);
                } catch (...) {
                    Retry = true;
                }
            } else {
                AutoReconnectPending.store(false);
            }
        }
        if (!Retry) {
            return;
        }
        ReconnectPause(ReconnectPauseMs);
    }
}

} // namespace deviceaccess::detail
