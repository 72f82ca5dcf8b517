// The parallel batch processor on the real whisper.cpp with the generated random-weight model:
// one run of 16 chunks of 5 s cut from real speech, with 1, 2 and 4 workers, each engine at its
// tier's thread count (this machine's hardware profile). A run is timed from the start to its last
// completed chunk. Printed at the end: each worker count's speed-up over one worker, and that
// speed-up divided by the worker count. The machine's resources are scripted as plentiful so the
// monitor never limits or pauses a run; what is measured is the workers and the library.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/system_info.hpp"
#include "support/ratio_reporter.hpp"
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
    std::ifstream in(QV_WHISPER_BENCH_SPEECH, std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> one;
    for (std::size_t o = 44; o + 1 < b.size(); o += 2) {
        std::int16_t v;
        std::memcpy(&v, &b[o], 2);
        one.push_back(static_cast<float>(v) / 32768.0f);
    }
    if (one.empty()) std::abort();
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
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / "qv-parallel-bench";
        fs::create_directories(d);
        fs::remove(d / "ggml-tiny-q5_1.bin");
        fs::create_symlink(QV_WHISPER_BENCH_MODEL, d / "ggml-tiny-q5_1.bin");
        return d;
    }();
    return dir;
}

void BM_Batch(benchmark::State& state) {
    static const auto audio = chunks();
    auto monitor =
        SystemMonitor::create({std::make_shared<PlentifulMachine>(), std::chrono::milliseconds(0)});
    ParallelConfig config;
    config.max_workers = static_cast<std::size_t>(state.range(0));
    EngineFactory factory = [] { return WhisperEngine::new_with_models_dir(models_folder()); };
    for (auto _ : state) {
        auto [processor, events] = ParallelProcessor::create(config, monitor, factory);
        if (auto r = processor->start_processing(audio, "tiny-q5_1"); !r) {
            state.SkipWithError(r.error().c_str());
            return;
        }
        std::uint32_t settled = 0;
        while (settled < CHUNKS) {
            auto e = events->recv_for(std::chrono::minutes(10));
            if (!e) {
                state.SkipWithError("no progress");
                return;
            }
            if (std::holds_alternative<ChunkCompleted>(*e)) ++settled;
            if (auto* f = std::get_if<ChunkFailed>(&*e); f && !f->failure.will_retry) {
                state.SkipWithError(f->failure.error.c_str());
                return;
            }
        }
        processor->stop_processing();
    }
}

BENCHMARK(BM_Batch)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    qv::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& t = reporter.per_iteration;
    auto one = t.find("BM_Batch/1/iterations:1/real_time");
    if (one != t.end())
        for (int n : {2, 4}) {
            auto many = t.find("BM_Batch/" + std::to_string(n) + "/iterations:1/real_time");
            if (many == t.end() || many->second <= 0) continue;
            const double speedup = one->second / many->second;
            std::printf("%d workers: speed-up over one worker %.2f, per worker %.2f (%.0f ms vs %.0f ms)\n",
                        n, speedup, speedup / n, many->second, one->second);
        }
    benchmark::Shutdown();
    return 0;
}
