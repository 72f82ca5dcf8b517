// The memory the recovery takes to save a large tail: the tail a recording leaves when its
// checkpoints fail for long (all the audio since the last checkpoint that worked).
//
// BM_TakeTail/<MB>/<way>: a tail of <MB> megabytes of 48 kHz audio (16-bit, so 1 MB is 10.9 s) is
// written beside no checkpoint, then made into checkpoints in a child process of its own. Way 0 is
// the program's (`take_audio_tail`: streamed to the encoder in pieces); way 1 reads the tail whole
// and encodes it at once, as the recovery did before. Counters: "peak_rss_mb", the child's largest
// resident set; "encoder_peak_rss_mb", the largest of its encoder runs; "audio_s", the audio in the
// checkpoints made. One iteration each: a 300 MB tail takes minutes to encode.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "audio/recording/audio_tail.hpp"
#include "audio/recording/checkpoint_manifest.hpp"
#include "audio/recording/incremental_saver.hpp"
#include "audio/recording/mp4_probe.hpp"

namespace fs = std::filesystem;
namespace rec = qv::audio::recording;

namespace {

constexpr unsigned RATE = 48000;

fs::path fresh_dir() {
    fs::path dir = fs::temp_directory_path() / ("qv-tail-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void write_tail(const fs::path& dir, std::uint64_t megabytes) {
    rec::AudioTail tail(dir, RATE, RATE * 60);
    tail.restart(0);
    std::vector<float> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.25f * static_cast<float>((i % 96) < 48);
    const std::uint64_t samples = (megabytes << 20) / sizeof(std::int16_t);
    for (std::uint64_t done = 0; done < samples; done += block.size())
        tail.append(
            std::span<const float>(block.data(), std::min<std::uint64_t>(block.size(), samples - done)));
}

bool take_whole(const fs::path& dir) {
    auto tail = rec::read_audio_tail(dir);
    if (!tail) return false;
    const fs::path path = dir / rec::checkpoint_file_name(0);
    return rec::write_checkpoint_file(tail->samples, tail->sample_rate, path, path.string() + ".tail",
                                      std::chrono::hours(2))
        .has_value();
}

void BM_TakeTail(benchmark::State& state) {
    const auto megabytes = static_cast<std::uint64_t>(state.range(0));
    const bool whole = state.range(1) == 1;
    double peak = 0, encoder_peak = 0, audio = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path dir = fresh_dir();
        write_tail(dir, megabytes);
        state.ResumeTiming();
        const pid_t child = ::fork();
        if (child == 0) {
            const bool ok =
                whole ? take_whole(dir) : rec::take_audio_tail(dir, std::chrono::hours(2)).has_value();
            rusage self{}, children{};
            ::getrusage(RUSAGE_SELF, &self);
            ::getrusage(RUSAGE_CHILDREN, &children);
            std::ofstream(dir / "rusage") << self.ru_maxrss << " " << children.ru_maxrss;
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        state.PauseTiming();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the tail was not taken");
            fs::remove_all(dir);
            break;
        }
        long self_kb = 0, children_kb = 0;
        std::ifstream(dir / "rusage") >> self_kb >> children_kb;
        peak = static_cast<double>(self_kb) / 1024;
        encoder_peak = static_cast<double>(children_kb) / 1024;
        audio = 0;
        for (std::uint32_t i = 0; i < 1000; ++i)
            if (auto length = rec::read_mp4_audio_length(dir / rec::checkpoint_file_name(i)))
                audio += static_cast<double>(length->ticks) / length->timescale;
        fs::remove_all(dir);
        state.ResumeTiming();
    }
    state.counters["peak_rss_mb"] = peak;
    state.counters["encoder_peak_rss_mb"] = encoder_peak;
    state.counters["audio_s"] = audio;
}

}  // namespace

BENCHMARK(BM_TakeTail)
    ->Args({100, 1})
    ->Args({100, 0})
    ->Args({300, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK_MAIN();
