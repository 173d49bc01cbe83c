#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "mqtt/BridgeOptions.h"
#include "mqtt/MqttClient.h"

// plonder-mqtt --forget: clears at the broker every retained message that a bridge with the same
// options keeps there for its board, so that Home Assistant forgets the device: whatever is
// retained below P/U/ (the availability, the states, anything a bridge published there) and
// every discovery config below D/ whose object id is the board's (plonder_U_...). Each is cleared
// by an empty retained message, and counted as cleared only when the broker delivers that empty
// message back, which it does only once it took it.
class EForgetFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A bridge serves the board now (its availability says online): it would publish everything
// again, so nothing is cleared.
class EBoardServed : public EForgetFailed {
public:
    using EForgetFailed::EForgetFailed;
};

// The topics cleared, sorted; empty when the broker kept nothing for the board. Raises
// EBoardServed, or EForgetFailed naming what did not happen within 20 s: no connection, a refused
// subscription, a message the broker did not clear (its access control list, say).
std::vector<std::string> ForgetBoard(const TMqttLibrary& Library, const TBridgeOptions& Options,
                                     const std::string& Password);
