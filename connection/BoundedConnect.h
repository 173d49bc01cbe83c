#pragma once

// Name resolution and a TCP connect that end by a deadline, or earlier when a wake event is
// raised and the caller's test says the attempt is no longer wanted.

#include <netinet/in.h>

#include <chrono>
#include <functional>
#include <string>

#include "WakeEvent.h"

namespace deviceaccess::detail {

using TConnectClock = std::chrono::steady_clock;

// What ends a wait early: Wake (when there is one) is raised, and Cancelled() then says whether
// to give up. Wake is cleared before Cancelled() is asked.
struct TConnectCancel {
    TWakeEvent* Wake;
    std::function<bool()> Cancelled;
};

// 0 with Address set, or the error that ended the resolution: ENOENT (no IPv4 address for
// Host), ETIMEDOUT or ECANCELED.
int ResolveIPv4Within(const std::string& Host, TConnectClock::time_point Deadline, const TConnectCancel& Cancel,
                      in_addr& Address);

// Connects the non-blocking socket Fd to Address. 0 once connected, else the error: the
// connect's own, ETIMEDOUT or ECANCELED.
int ConnectWithin(int Fd, const sockaddr_in& Address, TConnectClock::time_point Deadline,
                  const TConnectCancel& Cancel);

} // namespace deviceaccess::detail
