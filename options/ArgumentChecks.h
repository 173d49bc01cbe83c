#pragma once

// The checks of option values that more than one program takes: the device daemon's address and
// the board's UID. Each returns the value it was given, or raises EUsage naming the option.

#include <cstdint>
#include <string>

#include "options/UsageError.h"

// A decimal number from Min to Max, without sign, spaces or leading zeros.
uint64_t ParseNumber(const std::string& Option, const std::string& Text, uint64_t Min, uint64_t Max);

enum class THostForms {
    // What the device daemon can be reached at: the library connects over IPv4.
    NameOrIPv4,
    // A peer reached over IPv4 or IPv6, such as an MQTT broker.
    NameOrIPAddress,
};

// A host name of letters, digits and inner hyphens between dots, or an address of the given
// forms. Nothing else gets through, so that no value can read as an option further down or make
// the resolver look up something other than a host.
std::string ParseHost(const std::string& Option, const std::string& Host, THostForms Forms = THostForms::NameOrIPv4);

// At most 16 Base58 digits whose value fits 64 bits and folds to a UID other than 0.
std::string ParseUID(const std::string& Option, const std::string& UID);
