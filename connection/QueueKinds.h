#pragma once

// The connection's own constants: what its queues carry and the socket it has not got. Not
// installed, so that no program meets these names.

#include <cstdint>

namespace deviceaccess::detail {

// The first byte of a connected or disconnected notice, which the callback thread turns into
// OnConnected or OnDisconnected.
inline constexpr uint8_t IPCON_CALLBACK_CONNECTED = 0;
inline constexpr uint8_t IPCON_CALLBACK_DISCONNECTED = 1;

// The kind of a queue item.
inline constexpr uint8_t IPCON_QUEUE_KIND_EXIT = 0;
inline constexpr uint8_t IPCON_QUEUE_KIND_DESTROY_AND_EXIT = 1;
inline constexpr uint8_t IPCON_QUEUE_KIND_META = 2;
inline constexpr uint8_t IPCON_QUEUE_KIND_PACKET = 3;

inline constexpr int32_t INVALID_SOCKET = -1;

} // namespace deviceaccess::detail
