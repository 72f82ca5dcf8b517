#pragma once
// A console reporter that keeps each benchmark's real time per iteration, so a bench can print the
// ratio of two runs at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace qv::bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                per_iteration[run.benchmark_name()] = run.GetAdjustedRealTime();
                units[run.benchmark_name()] = benchmark::GetTimeUnitString(run.time_unit);
            }
        ConsoleReporter::ReportRuns(runs);
    }
    // Prints "<label>: <ratio> (<a> vs <b>)" with their units when both runs were measured.
    void print_ratio(const std::string& label, const std::string& a, const std::string& b) const {
        auto x = per_iteration.find(a), y = per_iteration.find(b);
        if (x != per_iteration.end() && y != per_iteration.end() && y->second > 0)
            std::printf("%s: %.2f (%.1f %s vs %.1f %s)\n", label.c_str(), x->second / y->second, x->second,
                        units.at(a).c_str(), y->second, units.at(b).c_str());
    }
    std::map<std::string, double> per_iteration;
    std::map<std::string, std::string> units;
};

}  // namespace qv::bench
