// From the stop command to "recording-stopped" for a ten-minute recording with an idle engine: the
// session is assembled in process (scripted microphone, energy VAD, scripted engine, real saver and
// ffmpeg), ten minutes of audio are fed faster than real time and the background checkpoints are let
// finish; only the stop itself is timed (manual time). The stop's work is then the flush, the drain
// of an empty queue, the last checkpoint, the join of twenty checkpoints, their validation and the
// transcript and metadata files.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "audio/session/stop_fixture.hpp"

namespace fs = std::filesystem;
using namespace qv::audio::recording_commands;

namespace {

std::size_t checkpoints(const fs::path& folder) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(folder / ".checkpoints", ec); !ec && it != fs::directory_iterator();
         ++it)
        if (it->path().extension() == ".mp4") ++n;
    return n;
}

void BM_StopTenMinuteRecording(benchmark::State& st) {
    for (auto _ : st) {
        qv::test::LiveSession s;
        s.commit();
        s.feed(600);
        // Let the accumulation catch up: nineteen full checkpoints written, the rest is the stop's.
        while (checkpoints(s.folder()) < 19) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto services = s.services();

        const auto began = std::chrono::steady_clock::now();
        auto stopped = stop_recording(*s.app, *services, "");
        const auto took = std::chrono::steady_clock::now() - began;
        if (!stopped || s.events.of("recording-stopped").size() != 1) {
            st.SkipWithError("the stop did not report");
            return;
        }
        st.SetIterationTime(std::chrono::duration<double>(took).count());
        st.counters["transcript_lines"] = s.engine->calls.load();
    }
}
BENCHMARK(BM_StopTenMinuteRecording)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
