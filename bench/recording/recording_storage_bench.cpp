// Recording storage through the real ffmpeg: encoding one 30-second checkpoint, and the final
// join (stream copy plus full-decode validation) of a one-hour recording. The counter
// "ratio_to_audio" is the wall time divided by the duration of the audio handled.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>

#include "audio/recording/encode.hpp"
#include "audio/recording/incremental_saver.hpp"

namespace fs = std::filesystem;
using namespace qv::audio::recording;

namespace {

constexpr unsigned RATE = 48000;

// Speech-like test signal: a tone with a slowly changing pitch plus a little noise.
std::vector<float> signal(size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> s(count);
    double phase = 0;
    for (size_t i = 0; i < count; ++i) {
        double f = 180.0 + 60.0 * std::sin(2 * M_PI * 0.3 * static_cast<double>(i) / RATE);
        phase += 2 * M_PI * f / RATE;
        s[i] = 0.3f * static_cast<float>(std::sin(phase)) + noise(rng);
    }
    return s;
}

fs::path scratch(const char* name) {
    fs::path p = fs::temp_directory_path() / fmt::format("qv-recording-bench-{}-{}", name, ::getpid());
    fs::remove_all(p);
    fs::create_directories(p / CHECKPOINTS_DIR);
    return p;
}

void checkpoint_encode(benchmark::State& state) {
    const fs::path dir = scratch("encode");
    const auto samples = signal(30 * RATE, 1);
    int n = 0;
    double total = 0;
    for (auto _ : state) {
        const fs::path out = dir / fmt::format("c{}.mp4", n++);
        auto start = std::chrono::steady_clock::now();
        auto r = encode_samples(samples, RATE, 1, out);
        auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!r) state.SkipWithError(r.error().c_str());
        state.SetIterationTime(elapsed);
        total += elapsed;
    }
    state.counters["ratio_to_audio"] = benchmark::Counter(total / 30.0, benchmark::Counter::kAvgIterations);
    fs::remove_all(dir);
}

void one_hour_final_merge(benchmark::State& state) {
    const fs::path folder = scratch("merge");
    // 120 checkpoints of just over 30 s each, written once (the checkpoint encodes are not timed).
    auto saver = IncrementalAudioSaver::create(folder, RATE);
    const auto block = signal(RATE * 30 + 4410, 2);
    for (int i = 0; i < 120; ++i) {
        if (auto r = saver->add_chunk(block); !r) {
            state.SkipWithError(r.error().c_str());
            return;
        }
    }
    const double seconds = 120.0 * static_cast<double>(block.size()) / RATE;
    double total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto r = saver->finalize();
        auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!r) state.SkipWithError(r.error().c_str());
        state.SetIterationTime(elapsed);
        total += elapsed;
    }
    state.counters["ratio_to_audio"] =
        benchmark::Counter(total / seconds, benchmark::Counter::kAvgIterations);
    fs::remove_all(folder);
}

}  // namespace

BENCHMARK(checkpoint_encode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(one_hour_final_merge)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

BENCHMARK_MAIN();
