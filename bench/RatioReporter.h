#pragma once

// Google Benchmark's console output, plus a closing line per pair of benchmarks that states
// how the median real time of one compares with the other measured in the same run. Absolute
// times drift between runs on shared machines; ratios measured side by side hold.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

class TRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& Runs) override
    {
        for (const auto& R : Runs) {
            if (R.run_type == Run::RT_Aggregate && R.aggregate_name == "median") {
                Medians[R.run_name.function_name] = R.GetAdjustedRealTime();
            } else if (R.run_type == Run::RT_Iteration && !Medians.count(R.run_name.function_name)) {
                Medians[R.run_name.function_name] = R.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(Runs);
    }

    // Time of Subject divided by time of Reference, or 0 when either did not run.
    double Ratio(const std::string& Subject, const std::string& Reference) const
    {
        const auto S = Medians.find(Subject);
        const auto R = Medians.find(Reference);
        if (S == Medians.end() || R == Medians.end() || R->second == 0) {
            return 0;
        }
        return S->second / R->second;
    }

    double Median(const std::string& Name) const
    {
        const auto It = Medians.find(Name);
        return It == Medians.end() ? 0 : It->second;
    }

private:
    std::map<std::string, double> Medians;
};

// Runs all registered benchmarks with a TRatioReporter, then prints one line per pair:
// "ratio <subject> / <reference> = x.xx (target <= t)".
inline int RunWithRatios(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& Pairs,
                         double Target)
{
    benchmark::Initialize(&argc, argv);
    TRatioReporter Reporter;
    benchmark::RunSpecifiedBenchmarks(&Reporter);
    for (const auto& [Subject, Reference] : Pairs) {
        std::printf("ratio %s / %s = %.2f (target <= %.2f)\n", Subject.c_str(), Reference.c_str(),
                    Reporter.Ratio(Subject, Reference), Target);
    }
    benchmark::Shutdown();
    return 0;
}
