#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "sim/Simulator.h"

// A simulator environment whose clock moves only when told: timers run in Advance, callbacks
// and presses are collected. For tests and fuzzing of the request handling without sockets.
class TManualEnvironment : public TSimEnvironment {
public:
    TSimClock::time_point Now() override { return Clock; }

    PTimer Start(std::chrono::milliseconds Delay, std::function<void()> Action) override
    {
        const TKey Key{Clock + Delay, NextTimer++};
        Timers.emplace(Key, std::move(Action));
        return std::make_unique<TManualTimer>(Timers, Key);
    }

    // Timers started and neither run nor cancelled.
    size_t PendingTimers() const { return Timers.size(); }

    void Broadcast(const deviceaccess::TByteArray& Packet) override { Callbacks.push_back(Packet); }
    void Pressed(const TSwitchingHardware::TPress& Press) override { Presses.push_back(Press); }

    void Advance(std::chrono::milliseconds Step)
    {
        const auto End = Clock + Step;
        while (!Timers.empty() && Timers.begin()->first.first <= End) {
            auto Node = Timers.extract(Timers.begin());
            Clock = Node.key().first;
            Node.mapped()();
        }
        Clock = End;
    }

    std::vector<deviceaccess::TByteArray> Callbacks;
    std::vector<TSwitchingHardware::TPress> Presses;

private:
    // Due time, then the order of starting, so that timers due together run in that order.
    using TKey = std::pair<TSimClock::time_point, uint64_t>;
    using TTimers = std::map<TKey, std::function<void()>>;

    // The environment outlives every simulator on it, so its timers may point into it.
    class TManualTimer : public TTimer {
    public:
        TManualTimer(TTimers& Timers, TKey Key) : Timers(Timers), Key(Key) {}
        ~TManualTimer() override { Timers.erase(Key); }

    private:
        TTimers& Timers;
        TKey Key;
    };

    TSimClock::time_point Clock{};
    uint64_t NextTimer = 0;
    TTimers Timers;
};
