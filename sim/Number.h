#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

// Every number vexasim reads, from its options and its control channel, goes through here so
// that none can wrap or be cut to a smaller type on the way in.
class ENumber : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A whole decimal or 0x-hex number from Min to Max. Anything else (a sign, spaces, other
// characters, a value out of range) raises ENumber with a message that names the text and the
// range: "'99999' is not a number from 0 to 65535".
uint64_t ParseNumber(std::string_view Text, uint64_t Min, uint64_t Max);
