#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace deviceaccess {

// Every packet, request, response and queue item is one of these.
using TByteArray = std::vector<uint8_t>;

// Major, minor, revision.
using TVersionNumber = std::array<uint8_t, 3>;

} // namespace deviceaccess
