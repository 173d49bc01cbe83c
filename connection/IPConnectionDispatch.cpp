// The connection's own notices on the callback thread: connected, and disconnected with the
// teardown of a lost socket before its handler and the automatic reconnection after it.
#include <chrono>
#include <thread>

#include "IPConnectionImpl.h"
#include "LEConverter.h"

namespace deviceaccess::detail {

namespace {

constexpr int32_t DisconnectedPauseMs = 100;

} // namespace

void TIPConnectionImpl::DispatchMeta(const TByteArray& Meta)
{
    if (Meta.size() < 2) {
        return;
    }
    if (Meta[0] == IPCON_CALLBACK_CONNECTED) {
        if (const auto Handler = ConnectedCallback.Get()) {
            try {
                (*Handler)(&Owner, Meta[1]);
            } catch (...) {
            }
        }
        return;
    }
    if (Meta[0] != IPCON_CALLBACK_DISCONNECTED) {
        return;
    }
    const uint8_t Reason = Meta[1];
    const bool Lost = Reason != IPCON_DISCONNECT_REASON_REQUEST;
    if (Lost && Meta.size() >= 6) {
        std::lock_guard Lock(SocketMutex);
        // A report about an earlier socket, or one already closed, closes nothing.
        if (IsConnected() && LEConvertUInt32From(2, Meta) == SocketID.load()) {
            DisconnectUnlocked();
        }
        MarkReconnectPending();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(DisconnectedPauseMs));
    if (const auto Handler = DisconnectedCallback.Get()) {
        try {
            (*Handler)(&Owner, Reason);
        } catch (...) {
        }
    }
    if (Lost) {
        ReconnectAfterLoss();
    }
}

} // namespace deviceaccess::detail
