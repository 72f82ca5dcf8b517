// The body of a benchmark's main() for benchmarks that build their inputs in a scratch folder:
// runs the benchmarks, then removes that folder whatever they left in it.
#pragma once

#include <benchmark/benchmark.h>

#include <filesystem>
#include <system_error>

namespace qv::bench {

inline int run_then_remove(int argc, char** argv, const std::filesystem::path& scratch) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    return 0;
}

}  // namespace qv::bench
