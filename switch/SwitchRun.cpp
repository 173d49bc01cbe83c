#include "switch/SwitchRun.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "press/BoardLock.h"
#include "press/SwitchLines.h"
#include "switch/StopSignals.h"
#include "connection/IPConnection.h"
#include "devices/KippelVexa.h"

namespace {

// Remembers the request in flight, so that a failure can say which one it was.
class TNamingVexa : public TKippelVexa {
public:
    using TKippelVexa::TKippelVexa;

    void GetIdentity(std::string& UID, std::string& ConnectedUID, char& Position, TVersionNumber& HardwareVersion,
                     TVersionNumber& FirmwareVersion, uint16_t& DeviceIdentifier) override
    {
        Request = "GetIdentity";
        TKippelVexa::GetIdentity(UID, ConnectedUID, Position, HardwareVersion, FirmwareVersion, DeviceIdentifier);
    }

    void SetPortConfiguration(char Port, uint8_t SelectionMask, char Direction, bool Value) override
    {
        char Text[64];
        std::snprintf(Text, sizeof Text, "SetPortConfiguration('%c', 0x%02X, '%c', %s)", Port, SelectionMask, Direction,
                      Value ? "true" : "false");
        Request = Text;
        TKippelVexa::SetPortConfiguration(Port, SelectionMask, Direction, Value);
    }

    std::string Request;
};

std::string Describe(const TSwitchCommand& Command)
{
    return std::string("switching socket ") + static_cast<char>(Command.Device - 'a' + 'A') +
           (Command.State != 0 ? " on" : " off");
}

std::string SignalName(int Signal)
{
    switch (Signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "signal " + std::to_string(Signal);
    }
}

// The daemon may close the connection right after the last confirmation (a restart): the run
// did its job all the same.
void DisconnectQuietly(TIPConnection& IPCon) noexcept
{
    try {
        IPCon.Disconnect();
    } catch (...) {
    }
}

} // namespace

int RunSwitch(const TSwitchOptions& Options, std::ostream& Errors)
{
    const std::string Daemon = Options.Host + ":" + std::to_string(Options.Port);
    // Before the connection starts its threads, so that they inherit the blocked signals. Outside
    // a press no line is held, so the run may end at once, from the signal thread.
    TStopSignals Signals([&Errors](int Signal) {
        Errors << "plonder-switch: stopped by " << SignalName(Signal) << std::endl;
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
    TSwitchLines Lines(IO, BoardLockPath(Options.Host, Options.Port, Options.UID), Options.UID);

    try {
        IPCon.Connect(Options.Host, Options.Port);
    } catch (const std::exception& Error) {
        Errors << "plonder-switch: cannot reach the device daemon at " << Daemon << ": " << Error.what() << std::endl;
        return SWITCH_EXIT_UNREACHABLE;
    }

    const std::string Board = "board " + Options.UID;
    std::string Step = "asking the board who it is";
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
        Step = "making lines a0 to a3, b0 and b1 outputs";
        Lines.SetUp();
        for (const TSwitchCommand& Command : Options.Commands) {
            Step = Describe(Command);
            if (!Signals.BeginPress()) {
                break;
            }
            struct TEnd {
                TStopSignals& Signals;
                ~TEnd() { Signals.EndPress(); }
            } End{Signals};
            Lines.Press(Command.Device, Command.State);
        }
    } catch (const std::exception& Error) {
        const bool Lost = IPCon.GetConnectionState() != IPCON_CONNECTION_STATE_CONNECTED ||
                          dynamic_cast<const ENotConnectedException*>(&Error) != nullptr;
        const bool Timeout = dynamic_cast<const ETimeoutException*>(&Error) != nullptr;
        const std::string Context = IO.Request + " (" + Step + "): " + Error.what();
        if (Lost) {
            Errors << "plonder-switch: lost the connection to the device daemon at " << Daemon << " during " << Context
                   << std::endl;
            return SWITCH_EXIT_UNREACHABLE;
        }
        if (Timeout && IO.Request == "GetIdentity") {
            Errors << "plonder-switch: no board with UID " << Options.UID << " answers at " << Daemon << ": "
                   << Error.what() << std::endl;
        } else if (Timeout) {
            Errors << "plonder-switch: " << Board << " did not confirm " << Context << std::endl;
        } else {
            Errors << "plonder-switch: " << Board << " refused " << Context << std::endl;
        }
        return SWITCH_EXIT_BOARD;
    }
    DisconnectQuietly(IPCon);
    if (const int Signal = Signals.Received(); Signal != 0) {
        Errors << "plonder-switch: stopped by " << SignalName(Signal) << " before " << Step << std::endl;
        return SWITCH_EXIT_SIGNAL_BASE + Signal;
    }
    return SWITCH_EXIT_OK;
}
