#pragma once

#include <chrono>
#include <thread>

// Milliseconds left until Deadline, never below zero: a poll() time-out.
inline int RemainingMs(std::chrono::steady_clock::time_point Deadline)
{
    const auto Left =
        std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now()).count();
    return Left < 0 ? 0 : static_cast<int>(Left);
}

// Asks Condition every Step until it holds or Timeout has passed; whether it held. It is asked
// once more after the deadline, so that a thread the scheduler held back past it still sees an
// event that came in time.
template <typename TCondition>
bool WaitUntil(TCondition&& Condition, std::chrono::milliseconds Timeout,
               std::chrono::milliseconds Step = std::chrono::milliseconds(20))
{
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    while (!Condition()) {
        if (std::chrono::steady_clock::now() >= Deadline) {
            return Condition();
        }
        std::this_thread::sleep_for(Step);
    }
    return true;
}
