// The live pipeline's real-time factor over one hour of two-source 48 kHz audio with the real Silero
// model, on one thread (run under `taskset -c 0` for one core), and the model's time per 32 ms
// window beside that window's audio period.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "audio/pipeline/audio_pipeline.hpp"
#include "audio/vad/silero_model.hpp"

using namespace qv::audio;

namespace {

// Speech-like: 3 s of a moving-pitch voiced tone with noise, then 2 s of faint noise.
std::vector<float> pattern(std::uint32_t rate, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    // Five seconds at the given rate: 240,000 samples at 48 kHz, 80,000 at 16 kHz. Both benchmarks
    // cycle through the buffer, so its length decides where they wrap.
    std::vector<float> out(5 * rate);
    double phase = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        if (t < 3.0) {
            const double f0 = 140.0 + 40.0 * std::sin(2 * std::numbers::pi * 0.7 * t);
            // The phase is summed sample by sample because the pitch moves between 100 and 180 Hz;
            // computing it as f0 times t would bend the tone away from the intended pitch.
            phase += 2 * std::numbers::pi * f0 / rate;
            double v = 0;
            for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
            const double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4.0 * t);
            out[i] = static_cast<float>(0.15 * envelope * v) + 0.01f * noise(rng);
        } else {
            out[i] = 0.001f * noise(rng);
        }
    }
    return out;
}

void BM_SileroWindow(benchmark::State& st) {
    auto model = vad::SileroSpeechProbability::create();
    if (!model) {
        st.SkipWithError(model.error().c_str());
        return;
    }
    auto audio = pattern(16000, 7);
    std::size_t at = 0;
    for (auto _ : st) {
        // 80,000 samples hold 156 whole windows; the next would end at 80,384, so the position
        // returns to 0 and the last 128 samples are never used.
        if (at + 512 > audio.size()) at = 0;
        auto p = (*model)->probability(std::span<const float>(audio).subspan(at, 512));
        benchmark::DoNotOptimize(p);
        at += 512;
    }
    st.counters["audio_period_us"] = 32000.0;  // the window's audio, beside its time per iteration
}
BENCHMARK(BM_SileroWindow)->Unit(benchmark::kMicrosecond);

void BM_PipelineOneHourTwoSources(benchmark::State& st) {
    constexpr std::uint32_t rate = 48000;
    constexpr std::size_t block = 480;  // 10 ms capture chunks
    const std::size_t blocks = static_cast<std::size_t>(3600.0 * rate / block);
    auto mic = pattern(rate, 1);
    auto sys = pattern(rate, 2);
    // Half of 5 s is 2.5 s, so the system source is quiet from 0.5 to 2.5 s of each cycle while
    // the microphone speaks, and speaks alone from 3 to 5 s. Both are voiced for the first 0.5 s
    // and from 2.5 to 3 s.
    std::rotate(sys.begin(), sys.begin() + static_cast<std::ptrdiff_t>(sys.size() / 2), sys.end());  // turns
    double seconds = 0;
    std::size_t segments = 0;
    for (auto _ : st) {
        auto input = AudioSender::unbounded();
        auto speech = AudioSender::unbounded();
        auto mixed = AudioSender::unbounded();
        auto created = pipeline::AudioPipeline::create(
            input, speech, RecordingState::create(), rate, {"Bench Mic", devices::InputDeviceKind::Wired},
            {"Bench System", devices::InputDeviceKind::Unknown}, {});
        if (!created) {
            st.SkipWithError(created.error().c_str());
            return;
        }
        auto& p = **created;
        p.set_mixed_audio_sender(mixed);
        AudioChunk chunk;
        chunk.sample_rate = rate;
        chunk.samples.resize(block);
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t b = 0; b < blocks; ++b) {
            // The pattern is exactly 500 blocks long, so the offset wraps to 0 after 5 s and off +
            // block never passes the end. A block size that does not divide 240,000 would make the
            // copy below read beyond the buffer.
            const std::size_t off = (b * block) % mic.size();
            for (auto [src, a] :
                 {std::pair{DeviceType::Microphone, &mic}, std::pair{DeviceType::System, &sys}}) {
                std::copy(a->begin() + static_cast<std::ptrdiff_t>(off),
                          a->begin() + static_cast<std::ptrdiff_t>(off + block), chunk.samples.begin());
                chunk.device_type = src;
                chunk.chunk_id = b;
                // Both sources carry the same id and start time for a given block; block 100
                // starts at 100 * 480 / 48000 = 1.0 s.
                chunk.timestamp = static_cast<double>(b * block) / rate;
                chunk.captured_at_us = latency_now_us();
                chunk.own_audio_excluded = src == DeviceType::System;
                p.process_chunk(chunk);
            }
            // Emptied every 10 s of audio, because the channels are unbounded and would otherwise
            // hold the output of the whole hour. This draining counts towards the measured time.
            if (b % 1000 == 0) {
                while (mixed.try_recv()) {
                }
                while (speech.try_recv()) ++segments;
            }
        }
        // The flush belongs to the measured work; segments still queued after it are counted once
        // the clock has been read.
        p.flush_remaining_audio();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        while (speech.try_recv()) ++segments;
    }
    st.counters["audio_s"] = 3600.0;
    st.counters["rtf"] = seconds / 3600.0;
    st.counters["segments"] = static_cast<double>(segments);
}
// A single iteration keeps the counters consistent: seconds holds the last pass only, while
// segments adds up over passes.
BENCHMARK(BM_PipelineOneHourTwoSources)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
