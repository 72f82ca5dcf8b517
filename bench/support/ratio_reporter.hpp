#pragma once
// Runs the benchmarks and prints the ratio of two of them per iteration (real time) at the end:
//
//   int main(int argc, char** argv) {
//       return qv::bench::run_with_ratio(argc, argv, "BM_Mine", "BM_Bare", "mine / bare");
//   }
#include <benchmark/benchmark.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace qv::bench {

// Keeps each run's real time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                per_iteration[run.benchmark_name()] = run.GetAdjustedRealTime();
                unit[run.benchmark_name()] = benchmark::GetTimeUnitString(run.time_unit);
            }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> per_iteration;  // in each benchmark's own unit
    std::map<std::string, const char*> unit;
};

// One ratio to print: numerator and denominator benchmark names, and the label.
struct Ratio {
    const char* numerator;
    const char* denominator;
    const char* label;
};

inline int run_with_ratios(int argc, char** argv, std::initializer_list<Ratio> ratios) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& t = reporter.per_iteration;
    for (const auto& r : ratios) {
        auto num = t.find(r.numerator), den = t.find(r.denominator);
        if (num != t.end() && den != t.end() && den->second > 0)
            std::printf("%s: %.2f (%.1f %s vs %.1f %s)\n", r.label, num->second / den->second, num->second,
                        reporter.unit[r.numerator], den->second, reporter.unit[r.denominator]);
    }
    benchmark::Shutdown();
    return 0;
}

inline int run_with_ratio(int argc, char** argv, const char* numerator, const char* denominator,
                          const char* label) {
    return run_with_ratios(argc, argv, {Ratio{numerator, denominator, label}});
}

}  // namespace qv::bench
