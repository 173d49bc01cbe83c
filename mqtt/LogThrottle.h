#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// At most one line a second for something that anyone on the broker can cause many times a second
// (a bad payload, an unknown socket). A line that comes within the second of the last one shown
// waits for that second to end (Tick) and is then shown with the count of those that came after
// it, which are not shown. Used on one thread.
class TLogThrottle {
public:
    using Clock = std::chrono::steady_clock;

    // The line to write now, or nothing when Text waits.
    std::optional<std::string> Note(const std::string& Text, Clock::time_point Now);
    // The waiting line, once its second is over.
    std::optional<std::string> Tick(Clock::time_point Now);

private:
    std::string TakeWaiting();

    std::optional<Clock::time_point> LastShown;
    std::optional<std::string> Waiting;
    uint64_t NotShown = 0;
};
