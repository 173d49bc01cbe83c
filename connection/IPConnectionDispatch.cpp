// Routing of received packets (receive thread) and dispatch of callbacks and connection notices
// (callback thread), with the automatic reconnection after a lost connection.
#include <chrono>
#include <thread>

#include "connection/IPConnection.h"
#include "connection/LEConverter.h"
#include "connection/TestSeam.h"

namespace {

constexpr int32_t ReconnectPauseMs = 100;
constexpr size_t EnumerateCallbackLength = 34;

} // namespace

void TIPConnection::HandleResponse(TByteArray Packet)
{
    ClearDisconnectProbeFlag();
    const uint8_t FunctionID = GetFunctionIDFromData(Packet);
    const uint8_t SequenceNumber = GetSequenceNumberFromData(Packet);
    PCallbackContext Context = Callback;

    if (SequenceNumber == 0 && FunctionID == IPCON_CALLBACK_ENUMERATE) {
        if (EnumerateCallback.IsAssigned() && Context != nullptr) {
            Context->Queue.Enqueue(IPCON_QUEUE_KIND_PACKET, std::move(Packet));
        }
        return;
    }
    // Routed with the table locked, so the device cannot be destroyed under the enqueue.
    Devices.WithDevice(GetUIDFromData(Packet), [&](TDevice* Device) {
        if (Device == nullptr) {
            return;
        }
        if (SequenceNumber == 0) {
            if (Device->HasCallbackWrapper(FunctionID) && Context != nullptr) {
                Context->Queue.Enqueue(IPCON_QUEUE_KIND_PACKET, std::move(Packet));
            }
        } else if (FunctionID == Device->GetExpectedResponseFunctionID() &&
                   SequenceNumber == Device->GetExpectedResponseSequenceNumber()) {
            Device->GetResponseQueue().Enqueue(0, std::move(Packet));
        }
    });
}

void TIPConnection::DispatchPacket(const TByteArray& Packet)
{
    const uint8_t FunctionID = GetFunctionIDFromData(Packet);
    if (FunctionID == IPCON_CALLBACK_ENUMERATE) {
        const auto Handler = EnumerateCallback.Get();
        // A short enumerate callback cannot be decoded; it is dropped.
        if (!Handler || Packet.size() < EnumerateCallbackLength) {
            return;
        }
        try {
            const TVersionNumber HardwareVersion{LEConvertUInt8From(25, Packet), LEConvertUInt8From(26, Packet),
                                                 LEConvertUInt8From(27, Packet)};
            const TVersionNumber FirmwareVersion{LEConvertUInt8From(28, Packet), LEConvertUInt8From(29, Packet),
                                                 LEConvertUInt8From(30, Packet)};
            (*Handler)(this, LEConvertStringFrom(8, 8, Packet), LEConvertStringFrom(16, 8, Packet),
                       LEConvertCharFrom(24, Packet), HardwareVersion, FirmwareVersion,
                       LEConvertUInt16From(31, Packet), LEConvertUInt8From(33, Packet));
        } catch (...) {
            // Application handlers' exceptions are discarded; dispatch goes on.
        }
        return;
    }
    TDevice* Device = Devices.BeginDispatch(GetUIDFromData(Packet));
    try {
        if (Device != nullptr) {
            if (const TCallbackWrapper Wrapper = Device->GetCallbackWrapper(FunctionID)) {
                Wrapper(Packet);
            }
        }
    } catch (...) {
    }
    Devices.EndDispatch();
}

void TIPConnection::ReconnectPause(int32_t Milliseconds)
{
    std::unique_lock Lock(ReconnectWakeMutex);
    ReconnectWake.wait_for(Lock, std::chrono::milliseconds(Milliseconds),
                           [this] { return !AutoReconnectAllowed.load() || !AutoReconnect.load(); });
}

void TIPConnection::DispatchMeta(const TByteArray& Meta)
{
    if (Meta.size() < 2) {
        return;
    }
    if (Meta[0] == IPCON_CALLBACK_CONNECTED) {
        if (const auto Handler = ConnectedCallback.Get()) {
            try {
                (*Handler)(this, Meta[1]);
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
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ReconnectPauseMs));
    if (const auto Handler = DisconnectedCallback.Get()) {
        try {
            (*Handler)(this, Reason);
        } catch (...) {
        }
    }
    if (!Lost) {
        return;
    }
    {
        // Decided and marked under the socket lock: an application's Connect either comes first,
        // and then there is nothing to do, or it waits until the attempts are marked pending.
        // Pending is never set while a socket is open.
        std::lock_guard Lock(SocketMutex);
        if (!AutoReconnect.load() || !AutoReconnectAllowed.load() || IsConnected()) {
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
            if (AutoReconnectAllowed.load() && AutoReconnect.load() && !IsConnected()) {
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
