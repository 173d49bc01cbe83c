#pragma once

#include <cstdint>
#include <string>

namespace deviceaccess::detail {

// UIDs as people write them. Decoding validates nothing: an unknown character counts as -1,
// arithmetic wraps modulo 2^64, and only the first 255 characters take part.

inline constexpr const char* BASE58_ALPHABET = "123456789abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";

std::string Base58Encode(uint64_t Value);
uint64_t Base58Decode(const std::string& Encoded);

} // namespace deviceaccess::detail
