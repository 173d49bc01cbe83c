#pragma once

#include <string>

#include <deviceaccess/connection/IPConnection.h>
#include <deviceaccess/devices/KippelVexa.h>

#include "press/BoardPress.h"

// What a service (plonder-mqtt, plonder-web) makes sure of before it counts its board as
// reachable, and asks again now and then while it does. Both run on the service's board thread,
// unlocked; what went wrong is in Why, in words for the log ("board b6E at localhost:4223 does
// not answer: ...").

struct TBoardIdentity {
    deviceaccess::TVersionNumber Hardware{};
    deviceaccess::TVersionNumber Firmware{};
};

// Asks the board who it is: true for a Vexa board (its versions in Identity when given), false
// for no answer or a device of another type.
bool CheckBoardIdentity(deviceaccess::TKippelVexa& IO, const TBoardAddress& Address, std::string& Why,
                        TBoardIdentity* Identity = nullptr);

// One attempt: connects unless the connection is up, checks the identity and looks at the six
// lines (setting them up when one is held: TBoardPress::Look). False with Why empty while the
// library's automatic reconnection is at work: its connected notice says when to try again.
bool MakeBoardReady(deviceaccess::TIPConnection& IPCon, deviceaccess::TKippelVexa& IO, TBoardPress& Lines,
                    const TBoardAddress& Address, std::string& Why, TBoardIdentity* Identity = nullptr);
