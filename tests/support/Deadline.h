#pragma once

#include <chrono>

// Milliseconds left until Deadline, never below zero: a poll() time-out.
inline int RemainingMs(std::chrono::steady_clock::time_point Deadline)
{
    const auto Left =
        std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now()).count();
    return Left < 0 ? 0 : static_cast<int>(Left);
}
