#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <vector>

#include "sim/Simulator.h"

// A simulator environment whose clock moves only when told: timers run in Advance, callbacks
// and presses are collected. For tests and fuzzing of the request handling without sockets.
class TManualEnvironment : public TSimEnvironment {
public:
    TSimClock::time_point Now() override { return Clock; }

    void After(std::chrono::milliseconds Delay, std::function<void()> Action) override
    {
        Timers.emplace(Clock + Delay, std::move(Action));
    }

    void Broadcast(const TByteArray& Packet) override { Callbacks.push_back(Packet); }
    void Pressed(const TSwitchingHardware::TPress& Press) override { Presses.push_back(Press); }

    void Advance(std::chrono::milliseconds Step)
    {
        const auto End = Clock + Step;
        while (!Timers.empty() && Timers.begin()->first <= End) {
            auto Node = Timers.extract(Timers.begin());
            Clock = Node.key();
            Node.mapped()();
        }
        Clock = End;
    }

    std::vector<TByteArray> Callbacks;
    std::vector<TSwitchingHardware::TPress> Presses;

private:
    TSimClock::time_point Clock{};
    std::multimap<TSimClock::time_point, std::function<void()>> Timers;
};
