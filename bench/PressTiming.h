#pragma once

// What the press benchmarks share: a press found in a vexasim --log by its payload and timed by
// the daemon's system clock, the same press made by plonder-switch as the reference, and their
// figures.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/DaemonLog.h"

namespace presstiming {

// C On presses a2 with b1, C Off a2 with b0: the first request, and the last of the release.
inline const char* PRESS_FIRST = "61046f01";
inline std::string ReleaseLast(bool On)
{
    return On ? "62026f00" : "62016f00";
}

// The system clock, which the daemon's log uses too.
inline int64_t NowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The first request from index From on that carries Payload (hex), once the daemon has it: its
// index and its time of arrival. Identity checks and set-ups in between are passed over.
inline std::pair<size_t, int64_t> WaitForRequest(const std::string& Log, size_t From, const std::string& Payload)
{
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        const auto Requests = ReadRequests(Log);
        for (size_t Index = From; Index < Requests.size(); ++Index) {
            if (Requests[Index].FunctionID == 3 && Requests[Index].Payload == Payload) {
                return {Index, Requests[Index].TimeUs};
            }
        }
        if (std::chrono::steady_clock::now() > Deadline) {
            throw std::runtime_error("the daemon did not receive " + Payload);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Waits for the press of C that began at StartedUs (its first request, then the last of its
// release, from request Seen on); the time to its first request in ms. Seen moves past it.
inline double PressArrived(const std::string& Log, size_t& Seen, bool On, int64_t StartedUs)
{
    const auto [First, Arrived] = WaitForRequest(Log, Seen, PRESS_FIRST);
    Seen = WaitForRequest(Log, First, ReleaseLast(On)).first + 1;
    return double(Arrived - StartedUs) / 1000.0;
}

// Count presses of C, On and Off in turn, each by a plonder-switch of its own, its process start
// included, as a script makes them: each one's time to its first request, in ms.
inline std::vector<double> MeasurePlonderSwitch(const std::string& SwitchPath, uint16_t DaemonPort,
                                                const std::string& Log, size_t& Seen, int Count)
{
    std::vector<double> Latencies;
    for (int Number = 0; Number < Count; ++Number) {
        const bool On = Number % 2 == 0;
        const int64_t Started = NowUs();
        const TRunResult Run = RunToEnd({SwitchPath, "--port", std::to_string(DaemonPort), "c", On ? "on" : "off"},
                                        std::chrono::seconds(30));
        if (Run.Exit != 0) {
            throw std::runtime_error("plonder-switch failed: " + Run.Errors);
        }
        Latencies.push_back(PressArrived(Log, Seen, On, Started));
    }
    return Latencies;
}

inline double Percentile(std::vector<double> Values, double Fraction)
{
    std::sort(Values.begin(), Values.end());
    const size_t Index = std::min(Values.size() - 1, static_cast<size_t>(Fraction * static_cast<double>(Values.size())));
    return Values[Index];
}

inline void Report(const char* What, const std::vector<double>& Latencies)
{
    std::printf("%-44s median %7.3f ms  p99 %7.3f ms  max %7.3f ms  (%zu presses)\n", What,
                Percentile(Latencies, 0.5), Percentile(Latencies, 0.99),
                *std::max_element(Latencies.begin(), Latencies.end()), Latencies.size());
}

} // namespace presstiming
