#pragma once
// Runs the benchmarks and prints the ratio of two of them per iteration (real time) at the end:
//
//   int main(int argc, char** argv) {
//       return qv::bench::run_with_ratio(argc, argv, "BM_Mine", "BM_Bare", "mine / bare");
//   }
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace qv::bench {

// Keeps each run's real time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                per_iteration[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> per_iteration;
};

inline int run_with_ratio(int argc, char** argv, const char* numerator, const char* denominator,
                          const char* label) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& t = reporter.per_iteration;
    auto num = t.find(numerator), den = t.find(denominator);
    if (num != t.end() && den != t.end() && den->second > 0)
        std::printf("%s: %.2f (%.1f us vs %.1f us)\n", label, num->second / den->second, num->second,
                    den->second);
    benchmark::Shutdown();
    return 0;
}

}  // namespace qv::bench
