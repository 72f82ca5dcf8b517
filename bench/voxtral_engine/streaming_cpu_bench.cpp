// The streaming loop's cost: ten seconds of 48 kHz audio on both sources, in 10 ms chunks, all of it
// speech, fed through a CaptureSelection to a fake server that discards what it reads. Counters, as
// fractions of the audio's duration:
//   loop_cpu     CPU time of the loop's own thread (resampling, Base64, building the messages);
//   process_cpu  CPU time of the whole process (the loop plus the writer that serialises the lines,
//                the reader and the feeder), without the fake's interpreter.
// The feeder keeps at most two seconds in flight, so the capture limit never stops the run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <cmath>
#include <thread>

#include "audio/transcription/transcript_update.hpp"
#include "rt/executor.hpp"
#include "shell/event_emitter.hpp"
#include "voxtral_engine/engine.hpp"
#include "voxtral_engine/fake_server.hpp"
#include "voxtral_engine/streaming.hpp"

namespace {

namespace vx = qv::voxtral_engine;

constexpr int SECONDS = 10;

class Discard : public qv::shell::EventEmitter {
public:
    qv::expected<void, std::string> emit(const std::string&, const qv::Json&) override { return {}; }
};

void prepare_fake() {
    static const auto dir = qv::bench::use_fake_sepharune("voxtral-cpu-bench", {{"quiet", true}});
    (void)dir;
}

double seconds_of(const timespec& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
double thread_cpu() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return seconds_of(t);
}
double process_cpu() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return seconds_of(t);
}

void BM_StreamingLoopTwoSources(benchmark::State& state) {
    prepare_fake();
    if (auto ready = vx::ensure_ready(480); !ready) {
        state.SkipWithError(ready.error().c_str());
        return;
    }
    std::vector<float> tone(480);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(2.0 * M_PI * 440.0 * i / 48000.0);
    double loop_total = 0, process_total = 0;
    for (auto _ : state) {
        auto selection = std::make_shared<vx::CaptureSelection>("voxtral", 480, false);
        double loop_seconds = 0;
        const double process_before = process_cpu();
        // A short flush limit: the fake never answers "finish".
        vx::StreamingOptions options{
            {std::chrono::milliseconds(1), std::chrono::seconds(30), std::chrono::milliseconds(50)},
            nullptr,
            {}};
        auto loop = qv::rt::spawn("bench-loop", [&] {
            const double before = thread_cpu();
            vx::run_streaming(std::make_shared<Discard>(), "bench", selection, options);
            loop_seconds = thread_cpu() - before;
        });
        for (int i = 0; i < SECONDS * 100; ++i) {
            for (auto source : {qv::audio::DeviceType::Microphone, qv::audio::DeviceType::System}) {
                qv::audio::AudioChunk c;
                c.samples = tone;
                c.sample_rate = 48000;
                c.timestamp = (i + 1) / 100.0;
                c.chunk_id = static_cast<std::uint64_t>(i);
                c.device_type = source;
                c.own_audio_excluded = true;
                selection->feed(std::move(c), false, true);
            }
            while (selection->pending_samples().load() > 32'000)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        selection->finish();
        loop.join();
        loop_total += loop_seconds;
        process_total += process_cpu() - process_before;
        if (selection->pending_samples().load() != 0) state.SkipWithError("audio was left unhandled");
    }
    const double audio = static_cast<double>(SECONDS) * static_cast<double>(state.iterations());
    state.counters["loop_cpu"] = loop_total / audio;
    state.counters["process_cpu"] = process_total / audio;
    vx::shutdown();
}
BENCHMARK(BM_StreamingLoopTwoSources)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
