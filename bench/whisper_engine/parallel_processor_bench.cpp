// The parallel batch processor on the real whisper.cpp with the generated random-weight model:
// one run of 16 chunks of 5 s cut from real speech, with 1, 2 and 4 workers, each engine at its
// tier's thread count (this machine's hardware profile). A run is timed from the start to its last
// completed chunk, after one untimed warm-up run. Printed at the end: each worker count's speed-up
// over one worker, and that speed-up divided by the worker count. The machine's resources are
// scripted as plentiful so the monitor never limits or pauses a run; what is measured is the
// workers and the library.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/system_info.hpp"
#include "support/build_paths.hpp"
#include "support/ratio_reporter.hpp"
#include "support/whisper_inputs.hpp"
#include "whisper_engine/parallel_processor.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qv::whisper_engine;

constexpr std::uint32_t CHUNKS = 16;
constexpr std::size_t CHUNK_SAMPLES = 5 * 16000;

// Plenty of memory and eight idle processors, whatever the machine is doing.
class PlentifulMachine final : public qv::platform::SystemInfo {
public:
    void refresh() override {}
    void refresh_cpu_usage() override {}
    std::uint64_t total_memory() const override { return 64ull << 30; }
    std::uint64_t used_memory() const override { return 4ull << 30; }
    std::vector<float> cpu_usages() const override { return std::vector<float>(8, 5.0f); }
};

// 16 chunks of 5 s: the 11 s of speech, repeated.
std::vector<AudioChunk> chunks() {
    const std::vector<float> one = qv::bench::wav_samples(qv::test::in_build(QV_WHISPER_BENCH_SPEECH));
    std::vector<AudioChunk> out;
    std::size_t at = 0;
    for (std::uint32_t i = 0; i < CHUNKS; ++i) {
        AudioChunk c;
        c.id = i;
        for (std::size_t k = 0; k < CHUNK_SAMPLES; ++k) c.data.push_back(one[at++ % one.size()]);
        c.sample_rate = 16000;
        c.start_time_ms = i * 5000.0;
        c.duration_ms = 5000.0;
        out.push_back(std::move(c));
    }
    return out;
}

fs::path models_folder() {
    static const fs::path dir =
        qv::bench::tiny_q5_1_models_folder("qv-parallel-bench", qv::test::in_build(QV_WHISPER_BENCH_MODEL));
    return dir;
}

// One run of `audio` to its last chunk; the failure text, if any.
std::optional<std::string> run_batch(const std::vector<AudioChunk>& audio, std::size_t workers) {
    static auto monitor =
        SystemMonitor::create({std::make_shared<PlentifulMachine>(), std::chrono::milliseconds(0)});
    ParallelConfig config;
    config.max_workers = workers;
    EngineFactory factory = [] { return WhisperEngine::new_with_models_dir(models_folder()); };
    auto [processor, events] = ParallelProcessor::create(config, monitor, factory);
    if (auto r = processor->start_processing(audio, "tiny-q5_1"); !r) return r.error();
    std::size_t settled = 0;
    while (settled < audio.size()) {
        auto e = events->recv_for(std::chrono::minutes(10));
        if (!e) return std::string("no progress");
        if (std::holds_alternative<ChunkCompleted>(*e)) ++settled;
        if (auto* f = std::get_if<ChunkFailed>(&*e); f && !f->failure.will_retry) return f->failure.error;
    }
    processor->stop_processing();
    return std::nullopt;
}

void BM_Batch(benchmark::State& state) {
    static const auto audio = chunks();
    // The library's first decodings in a process are slower; none of them is timed.
    static const auto warm = run_batch({audio[0], audio[1]}, 1);
    if (warm) {
        state.SkipWithError(warm->c_str());
        return;
    }
    for (auto _ : state)
        if (auto failed = run_batch(audio, static_cast<std::size_t>(state.range(0)))) {
            state.SkipWithError(failed->c_str());
            return;
        }
}

BENCHMARK(BM_Batch)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    qv::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& t = reporter.per_iteration;
    auto one = t.find("BM_Batch/1/iterations:2/real_time");
    if (one != t.end())
        for (int n : {2, 4}) {
            auto many = t.find("BM_Batch/" + std::to_string(n) + "/iterations:2/real_time");
            if (many == t.end() || many->second <= 0) continue;
            const double speedup = one->second / many->second;
            std::printf("%d workers: speed-up over one worker %.2f, per worker %.2f (%.0f ms vs %.0f ms)\n",
                        n, speedup, speedup / n, many->second, one->second);
        }
    benchmark::Shutdown();
    return 0;
}
