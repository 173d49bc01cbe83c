/*
 * Brings a board's connection to the point where its lines can be used, and puts in Why what
 * stopped it. MakeBoardReady goes in a fixed order: connection, identity through
 * CheckBoardIdentity, then the lines; the first step that fails ends the attempt. Standard
 * exceptions from connecting, from the identity request and from the look at the lines become
 * false with a text.
 */
#include "press/BoardReady.h"

using deviceaccess::EAlreadyConnectedException;
using deviceaccess::IPCON_CONNECTION_STATE_DISCONNECTED;
using deviceaccess::IPCON_CONNECTION_STATE_PENDING;
using deviceaccess::KIPPEL_VEXA_DEVICE_IDENTIFIER;
using deviceaccess::TIPConnection;
using deviceaccess::TKippelVexa;
using deviceaccess::TVersionNumber;

namespace {

std::string DaemonName(const TBoardAddress& Address)
{
    return Address.Host + ":" + std::to_string(Address.Port);
}

} // namespace

bool CheckBoardIdentity(TKippelVexa& IO, const TBoardAddress& Address, std::string& Why, TBoardIdentity* Identity)
{
    std::string UID, ConnectedUID;
    char Position = 0;
    TVersionNumber Hardware{}, Firmware{};
    uint16_t DeviceIdentifier = 0;
    try {
        IO.GetIdentity(UID, ConnectedUID, Position, Hardware, Firmware, DeviceIdentifier);
    } catch (const std::exception& Error) {
        Why = "board " + Address.UID + " at " + DaemonName(Address) + " does not answer: " + Error.what();
        return false;
    }
    if (DeviceIdentifier != KIPPEL_VEXA_DEVICE_IDENTIFIER) {
        Why = "board " + Address.UID + " at " + DaemonName(Address) + " is a device of type " +
              std::to_string(DeviceIdentifier) + ", not a Vexa board (type " +
              std::to_string(KIPPEL_VEXA_DEVICE_IDENTIFIER) + ")";
        return false;
    }
    // Written only once the type fits, so a failed check leaves the caller's versions as they
    // were.
    if (Identity != nullptr) {
        *Identity = TBoardIdentity{Hardware, Firmware};
    }
    return true;
}

bool MakeBoardReady(TIPConnection& IPCon, TKippelVexa& IO, TBoardPress& Lines, const TBoardAddress& Address,
                    std::string& Why, TBoardIdentity* Identity)
{
    const uint8_t State = IPCon.GetConnectionState();
    // Why is not touched on this path, so a caller that tells this case by an empty Why must pass
    // it in empty.
    if (State == IPCON_CONNECTION_STATE_PENDING) {
        return false;
    }
    if (State == IPCON_CONNECTION_STATE_DISCONNECTED) {
        try {
            IPCon.Connect(Address.Host, Address.Port);
        } catch (const EAlreadyConnectedException&) {
            // The automatic reconnection came first.
        } catch (const std::exception& Error) {
            Why = "cannot reach the device daemon at " + DaemonName(Address) + ": " + Error.what();
            return false;
        }
    }
    // Comes before Look, which may set lines up: a device of another type must not get that far.
    if (!CheckBoardIdentity(IO, Address, Why, Identity)) {
        return false;
    }
    try {
        Lines.Look();
    } catch (const std::exception& Error) {
        Why = "board " + Address.UID + " at " + DaemonName(Address) + " did not show its lines ready: " + Error.what();
        return false;
    }
    return true;
}
