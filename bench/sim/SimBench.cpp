// Responses per second to one client that keeps many requests in flight, and callbacks per second
// in flood mode, both against a running vexasim over loopback. The simulator must outrun the
// library's own benchmarks by far: targets 100,000 responses/s and 1,000,000 callbacks/s.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "tests/support/SimProcess.h"

using deviceaccess::TByteArray;

namespace {

using namespace simtest;

// Shared by both benchmarks, which dereference it: main starts it before they run and ends it
// after them.
std::unique_ptr<TSimProcess> Sim;

void BM_PipelinedResponses(benchmark::State& State)
{
    TClient Client(Sim->Port);
    const auto InFlight = static_cast<size_t>(State.range(0));
    TByteArray Batch;
    // Built once, outside the timed loop. The last argument runs from 1 to 15 and starts again,
    // never 0: i = 14 gives 15, i = 15 gives 1.
    for (size_t i = 0; i < InFlight; ++i) {
        const TByteArray R = Request(2, {'a'}, true, static_cast<uint8_t>(1 + i % 15));
        Batch.insert(Batch.end(), R.begin(), R.end());
    }
    for (auto _ : State) {
        // A round sends the whole batch, then waits for 9 bytes a request: 9,000 for 1,000 in
        // flight.
        if (!Client.Send(Batch) || Client.ReceiveBytes(InFlight * 9).size() != InFlight * 9) {
            State.SkipWithError("responses missing");
            // SkipWithError does not leave the loop by itself.
            break;
        }
    }
    State.SetItemsProcessed(static_cast<int64_t>(State.iterations() * InFlight));
}
// Real time, because the simulator works in another process, whose processor time would not count
// here. The repetitions yield the median that TRateReporter picks up.
BENCHMARK(BM_PipelinedResponses)->Arg(1000)->UseRealTime()->Repetitions(3);

void BM_FloodCallbacks(benchmark::State& State)
{
    TClient Client(Sim->Port);
    TControl Control(Sim->ControlPort);
    const auto Count = static_cast<size_t>(State.range(0));
    for (auto _ : State) {
        // The reply must begin with "ok"; then 11 bytes a callback are awaited, 2,200,000 for
        // 200,000.
        if (Control("flood " + std::to_string(Count)).rfind("ok", 0) != 0 ||
            Client.ReceiveBytes(Count * 11).size() != Count * 11) {
            State.SkipWithError("callbacks missing");
            break;
        }
    }
    State.SetItemsProcessed(static_cast<int64_t>(State.iterations() * Count));
}
BENCHMARK(BM_FloodCallbacks)->Arg(200000)->UseRealTime()->Repetitions(3);

// Keeps each benchmark's median rate for main while printing the usual console output.
class TRateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& Runs) override
    {
        for (const auto& R : Runs) {
            // Skips the single repetitions and the other aggregates, such as the mean.
            if (R.run_type == Run::RT_Aggregate && R.aggregate_name == "median" &&
                R.counters.count("items_per_second")) {
                // The bare function name, without the argument and options, is the key main looks
                // up.
                Rates[R.run_name.function_name] = R.counters.at("items_per_second");
            }
        }
        ConsoleReporter::ReportRuns(Runs);
    }
    std::map<std::string, double> Rates;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    Sim = std::make_unique<TSimProcess>();
    TRateReporter Reporter;
    benchmark::RunSpecifiedBenchmarks(&Reporter);
    // A benchmark without a median, such as one filtered out on the command line, shows as 0. The
    // targets are only printed; the exit code does not depend on them.
    std::printf("responses/s = %.0f (target >= 100000)\n", Reporter.Rates["BM_PipelinedResponses"]);
    std::printf("callbacks/s = %.0f (target >= 1000000)\n", Reporter.Rates["BM_FloodCallbacks"]);
    Sim.reset();
    benchmark::Shutdown();
    return 0;
}
