// Time per 512-frame device buffer of the whole microphone path (mono fold, resampling to 48 kHz,
// high-pass filter, loudness normalisation, delivery through the recording state) over two hours of
// synthetic 44.1 kHz stereo input. Reports p50 and p99 per buffer and the drift between the first and
// the last ten minutes (their medians); the budget is the buffer period (512 / 48000 s = 10.67 ms at 48 kHz).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "audio/capture/audio_capture.hpp"
#include "audio/recording_state.hpp"

using namespace qv::audio;

namespace {

void BM_MicrophonePathTwoHours(benchmark::State& st) {
    constexpr std::uint32_t rate = 44100;
    constexpr std::size_t frames = 512;
    const std::size_t buffers = static_cast<std::size_t>(2.0 * 3600 * rate / frames);
    for (auto _ : st) {
        auto state = RecordingState::create();
        auto channel = AudioSender::unbounded();
        state->start_recording();
        state->set_audio_sender(channel);
        auto device = std::make_shared<const devices::AudioDevice>(
            devices::AudioDevice{"Bench Mic", devices::DeviceType::Input});
        auto capture = capture::AudioCapture::create(device, state, rate, 2, DeviceType::Microphone);

        // Ten seconds of a tone with noise, cycled with a slowly moving level.
        std::mt19937 rng(1);
        std::normal_distribution<float> noise(0.0f, 0.01f);
        std::vector<float> pattern(static_cast<std::size_t>(rate) * 10);
        for (std::size_t i = 0; i < pattern.size(); ++i)
            pattern[i] =
                static_cast<float>(std::sin(2 * std::numbers::pi * 220.0 * static_cast<double>(i) / rate)) +
                noise(rng);
        std::vector<float> buf(frames * 2);
        std::vector<double> us(buffers);
        std::size_t frame = 0;
        for (std::size_t b = 0; b < buffers; ++b) {
            const float level = 0.05f + 0.04f * static_cast<float>(std::sin(static_cast<double>(b) * 0.001));
            for (std::size_t i = 0; i < frames; ++i, ++frame) {
                const float s = level * pattern[frame % pattern.size()];
                buf[2 * i] = s;
                buf[2 * i + 1] = 0.5f * s;
            }
            const auto t0 = std::chrono::steady_clock::now();
            capture->process_audio_data(buf);
            const auto t1 = std::chrono::steady_clock::now();
            us[b] = std::chrono::duration<double, std::micro>(t1 - t0).count();
            while (channel.try_recv().value) {
            }
        }
        // Drift: medians of the first and the last ten minutes (robust against scheduling noise).
        const std::size_t ten_minutes = static_cast<std::size_t>(600.0 * rate / frames);
        auto median = [](std::vector<double> v) {
            std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
            return v[v.size() / 2];
        };
        const double first =
            median(std::vector<double>(us.begin(), us.begin() + static_cast<std::ptrdiff_t>(ten_minutes)));
        const double last =
            median(std::vector<double>(us.end() - static_cast<std::ptrdiff_t>(ten_minutes), us.end()));
        std::vector<double> sorted = us;
        std::sort(sorted.begin(), sorted.end());
        st.counters["buffers"] = static_cast<double>(buffers);
        st.counters["p50_us"] = sorted[sorted.size() / 2];
        st.counters["p99_us"] = sorted[sorted.size() * 99 / 100];
        st.counters["max_us"] = sorted.back();
        st.counters["first10min_p50_us"] = first;
        st.counters["last10min_p50_us"] = last;
        st.counters["drift_pct"] = (last - first) / first * 100.0;
        st.counters["budget_us"] = 512.0 / 48000.0 * 1e6;
    }
}

}  // namespace

BENCHMARK(BM_MicrophonePathTwoHours)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
