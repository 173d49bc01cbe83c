#include "switch/SwitchRun.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "press/BoardLock.h"
#include "press/BoardPress.h"
#include "press/PressErrors.h"
#include "stopsignals/StopGate.h"

#include <deviceaccess/connection/IPConnection.h>
#include <deviceaccess/devices/KippelVexa.h>

using deviceaccess::ENotConnectedException;
using deviceaccess::ETimeoutException;
using deviceaccess::IPCON_CONNECTION_STATE_CONNECTED;
using deviceaccess::KIPPEL_VEXA_DEVICE_IDENTIFIER;
using deviceaccess::TIPConnection;
using deviceaccess::TKippelVexa;
using deviceaccess::TVersionNumber;

namespace {

// Remembers the request in flight and the first one that failed, so that a failure can say which
// one it was; the release attempts that follow a failure do not replace it.
class TNamingVexa : public TKippelVexa {
public:
    using TKippelVexa::TKippelVexa;

    void GetIdentity(std::string& UID, std::string& ConnectedUID, char& Position, TVersionNumber& HardwareVersion,
                     TVersionNumber& FirmwareVersion, uint16_t& DeviceIdentifier) override
    {
        Named("GetIdentity", [&] {
            TKippelVexa::GetIdentity(UID, ConnectedUID, Position, HardwareVersion, FirmwareVersion, DeviceIdentifier);
        });
    }

    void SetPortConfiguration(char Port, uint8_t SelectionMask, char Direction, bool Value) override
    {
        char Text[64];
        std::snprintf(Text, sizeof Text, "SetPortConfiguration('%c', 0x%02X, '%c', %s)", Port, SelectionMask, Direction,
                      Value ? "true" : "false");
        Named(Text, [&] { TKippelVexa::SetPortConfiguration(Port, SelectionMask, Direction, Value); });
    }

    void GetPortConfiguration(char Port, uint8_t& DirectionMask, uint8_t& ValueMask) override
    {
        Named(std::string("GetPortConfiguration('") + Port + "')",
              [&] { TKippelVexa::GetPortConfiguration(Port, DirectionMask, ValueMask); });
    }

    // The first request that raised, or the last one sent when none did.
    std::string Failed() const { return FirstFailed.empty() ? Request : FirstFailed; }

private:
    template <typename TCall> void Named(std::string Text, const TCall& Call)
    {
        Request = std::move(Text);
        try {
            Call();
        } catch (...) {
            if (FirstFailed.empty()) {
                FirstFailed = Request;
            }
            throw;
        }
    }

    std::string Request;
    std::string FirstFailed;
};

std::string Describe(const TSwitchCommand& Command)
{
    return std::string("switching socket ") + static_cast<char>(Command.Device - 'a' + 'A') +
           (Command.State != 0 ? " on" : " off");
}

// After a connection lost while lines may be held: one more connection within the time-out (a
// restarting daemon refuses at first, so it is tried again every 100 ms until then) and a look at
// the lines over it, which releases any that is held, so that the run does not end with a line
// held. Says how it went.
std::string ReleaseAfterLoss(TIPConnection& IPCon, TBoardPress& Press, const TSwitchOptions& Options)
{
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Options.TimeoutMs);
    try {
        for (;;) {
            IPCon.EnsureDisconnected();
            try {
                IPCon.Connect(Options.Host, Options.Port);
                break;
            } catch (const std::exception&) {
                if (std::chrono::steady_clock::now() + std::chrono::milliseconds(100) >= Deadline) {
                    throw;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        Press.Look();
        IPCon.EnsureDisconnected();
        return "lines released";
    } catch (const std::exception& Error) {
        IPCon.EnsureDisconnected();
        return std::string("lines may still be held: ") + Error.what();
    }
}

// The same on the connection that is still there: a press cut short by a board that did not
// confirm or refused a request.
std::string ReleaseInPlace(TBoardPress& Press)
{
    try {
        Press.Look();
        return "lines released";
    } catch (const std::exception& Error) {
        return std::string("lines may still be held: ") + Error.what();
    }
}

// The error a press raised, as the one that ended it: a press cut short keeps it nested.
std::exception_ptr CauseOf(const std::exception& Error)
{
    if (const auto* CutShort = dynamic_cast<const EPressCutShortException*>(&Error)) {
        if (CutShort->nested_ptr()) {
            return CutShort->nested_ptr();
        }
    }
    return nullptr;
}

template <typename TError> bool Is(const std::exception& Error, const std::exception_ptr& Cause)
{
    if (Cause) {
        try {
            std::rethrow_exception(Cause);
        } catch (const TError&) {
            return true;
        } catch (...) {
            return false;
        }
    }
    return dynamic_cast<const TError*>(&Error) != nullptr;
}

} // namespace

int RunSwitch(const TSwitchOptions& Options, std::ostream& Errors)
{
    const std::string Daemon = Options.Host + ":" + std::to_string(Options.Port);
    // Pairs pressed so far, read by the signal thread.
    std::atomic<size_t> Done{0};
    // What a signal stopped: the first pair not made, or nothing when every pair was made.
    const auto Stopped = [&Options, &Done](int Signal) {
        const size_t Made = Done.load();
        return Made < Options.Commands.size()
                   ? std::string("plonder-switch: stopped by ") + TStopSignals::Name(Signal) + " before " +
                         Describe(Options.Commands[Made])
                   : std::string();
    };
    // Before the connection starts its threads, so that they inherit the blocked signals. Outside
    // a press no line is held, so the run may end at once, from the signal thread; a signal that
    // comes once every pair was made stops nothing, and the run has done its job.
    TStopGate Signals([&Errors, &Stopped](int Signal) {
        const std::string Message = Stopped(Signal);
        if (Message.empty()) {
            std::_Exit(SWITCH_EXIT_OK);
        }
        Errors << Message << std::endl;
        std::_Exit(SWITCH_EXIT_SIGNAL_BASE + Signal);
    });
    TIPConnection IPCon;
    IPCon.SetTimeout(Options.TimeoutMs);
    // A daemon's host that went away must not hold a script for the kernel's whole SYN retry.
    IPCon.SetConnectTimeout(Options.TimeoutMs);
    // A lost connection ends the run, so that the caller hears of it; a reconnect in the middle
    // would hide it.
    IPCon.SetAutoReconnect(false);
    TNamingVexa IO(Options.UID, IPCon);
    IO.SetResponseExpectedAll(true);
    TBoardPress Press(IO, TBoardAddress{Options.Host, Options.Port, Options.UID}, BoardLockWait(Options.TimeoutMs));

    try {
        IPCon.Connect(Options.Host, Options.Port);
    } catch (const std::exception& Error) {
        Errors << "plonder-switch: cannot reach the device daemon at " << Daemon << ": " << Error.what() << std::endl;
        return SWITCH_EXIT_UNREACHABLE;
    }

    const std::string Board = "board " + Options.UID;
    // Says what went wrong and returns the run's status; a press cut short is released first.
    const auto Failed = [&](const std::exception& Error, const std::string& Step) {
        if (dynamic_cast<const EBoardBusyException*>(&Error) != nullptr ||
            dynamic_cast<const EBoardLockException*>(&Error) != nullptr ||
            dynamic_cast<const ELineNotReadyException*>(&Error) != nullptr) {
            Errors << "plonder-switch: " << Error.what() << std::endl;
            return SWITCH_EXIT_BOARD;
        }
        const bool CutShort = dynamic_cast<const EPressCutShortException*>(&Error) != nullptr;
        const std::exception_ptr Cause = CauseOf(Error);
        const bool Lost = IPCon.GetConnectionState() != IPCON_CONNECTION_STATE_CONNECTED ||
                          Is<ENotConnectedException>(Error, Cause);
        const bool Timeout = Is<ETimeoutException>(Error, Cause);
        const std::string Request = IO.Failed();
        const std::string Context = Request + " (" + Step + "): " + Error.what();
        if (Lost) {
            const std::string Release = CutShort ? "; " + ReleaseAfterLoss(IPCon, Press, Options) : "";
            Errors << "plonder-switch: lost the connection to the device daemon at " << Daemon << " during " << Context
                   << Release << std::endl;
            return SWITCH_EXIT_UNREACHABLE;
        }
        const std::string Release = CutShort ? "; " + ReleaseInPlace(Press) : "";
        if (Timeout && Request == "GetIdentity") {
            Errors << "plonder-switch: no board with UID " << Options.UID << " answers at " << Daemon << ": "
                   << Error.what() << std::endl;
        } else if (Timeout && Request.starts_with("Get")) {
            Errors << "plonder-switch: " << Board << " did not answer " << Context << Release << std::endl;
        } else if (Timeout) {
            Errors << "plonder-switch: " << Board << " did not confirm " << Context << Release << std::endl;
        } else {
            Errors << "plonder-switch: " << Board << " refused " << Context << Release << std::endl;
        }
        return SWITCH_EXIT_BOARD;
    };

    try {
        std::string UID, ConnectedUID;
        char Position = 0;
        TVersionNumber Hardware{}, Firmware{};
        uint16_t DeviceIdentifier = 0;
        IO.GetIdentity(UID, ConnectedUID, Position, Hardware, Firmware, DeviceIdentifier);
        if (DeviceIdentifier != KIPPEL_VEXA_DEVICE_IDENTIFIER) {
            Errors << "plonder-switch: " << Board << " at " << Daemon << " is a device of type " << DeviceIdentifier
                   << ", not a Vexa board (type " << KIPPEL_VEXA_DEVICE_IDENTIFIER << ")" << std::endl;
            return SWITCH_EXIT_BOARD;
        }
    } catch (const std::exception& Error) {
        return Failed(Error, "asking the board who it is");
    }
    for (const TSwitchCommand& Command : Options.Commands) {
        if (!Signals.BeginPress()) {
            break;
        }
        try {
            Press.Press(Command.Device, Command.State);
        } catch (const std::exception& Error) {
            // The gate stays closed: a signal from here on waits for the release and the report,
            // and the run ends with the failure's status, naming the pair that failed.
            return Failed(Error, Describe(Command));
        }
        // Before the gate opens, so that a signal then names the next pair, not this one.
        ++Done;
        Signals.EndPress();
    }
    // The daemon may close the connection right after the last confirmation (a restart): the run
    // did its job all the same.
    IPCon.EnsureDisconnected();
    if (const int Signal = Signals.Received(); Signal != 0) {
        if (const std::string Message = Stopped(Signal); !Message.empty()) {
            Errors << Message << std::endl;
            return SWITCH_EXIT_SIGNAL_BASE + Signal;
        }
    }
    return SWITCH_EXIT_OK;
}
