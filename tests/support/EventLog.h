/*
 * Keeps a growing list of strings behind one mutex, which Add appends to and the other methods
 * search or copy. Nothing is ever removed, so an event added before WaitFor is called still
 * satisfies it.
 */
#pragma once

// Records what handlers saw, from any thread, and lets the test wait for an entry.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/ProcessFigures.h"

class TEventLog {
public:
    void Add(const std::string& Event)
    {
        std::lock_guard Lock(Mutex);
        Events.push_back(Event);
        // Waiters may be after different events, so all of them are woken to check.
        Changed.notify_all();
    }

    // Count is a total since the log was created: waiting for a second "x" takes Count = 2, not 1.
    bool WaitFor(const std::string& Event, int TimeoutMs = 5000, size_t Count = 1)
    {
        std::unique_lock Lock(Mutex);
        return Changed.wait_for(Lock, std::chrono::milliseconds(TimeoutMs),
                                [&] { return CountLocked(Event) >= Count; });
    }

    size_t Count(const std::string& Event)
    {
        std::lock_guard Lock(Mutex);
        return CountLocked(Event);
    }

    std::vector<std::string> All()
    {
        std::lock_guard Lock(Mutex);
        return Events;
    }

private:
    // The caller must hold Mutex, which is not recursive and so cannot be locked again here.
    size_t CountLocked(const std::string& Event) const
    {
        size_t N = 0;
        for (const auto& E : Events) {
            N += E == Event ? 1 : 0;
        }
        return N;
    }

    std::mutex Mutex;
    std::condition_variable Changed;
    std::vector<std::string> Events;
};
