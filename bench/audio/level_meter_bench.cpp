// The level meter's CPU time per second of monitored audio, as a fraction of one core: what the
// audio threads spend handing each buffer to the meter (on a recording's capture chunks through the
// state's tap, or on the meter's own streams) plus ten updates of the meter task (readings, JSON,
// emit). Buffers are 480 samples at 48 kHz (10 ms), as a device delivers them.
//   share_of_one_core = (delivery_us_per_audio_s + 10 x tick_us) / 1e6
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <vector>

#include "audio/level_monitor.hpp"
#include "support/scripted_audio_host.hpp"

using namespace qv::audio;
using namespace std::chrono_literals;
namespace levels = qv::audio::simple_level_monitor;

namespace {

constexpr std::size_t BUFFER = 480;
constexpr int AUDIO_SECONDS = 600;
constexpr int BUFFERS_PER_SECOND = 100;

double cpu_us(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

std::vector<float> tone() {
    std::vector<float> v(BUFFER);
    for (std::size_t i = 0; i < BUFFER; ++i)
        v[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 48000.0));
    return v;
}

// Counts updates; wakes the bench at the wanted number.
struct CountingEvents : qv::shell::EventEmitter {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t count = 0;   // guarded by mu
    std::size_t target = 1;  // guarded by mu; only reaching it wakes the bench
    qv::expected<void, std::string> emit(const std::string&, const qv::Json& payload) override {
        benchmark::DoNotOptimize(payload.size());
        std::lock_guard lock(mu);
        if (++count == target) cv.notify_all();
        return {};
    }
    void wait(std::size_t n) {
        std::unique_lock lock(mu);
        target = n;
        cv.wait(lock, [&] { return count >= n; });
    }
};

// CPU time of one meter update with these names, from a meter whose period is zero (it updates
// back to back; the process's CPU time over many updates, divided by their number).
double tick_us(levels::LevelMeterDeps deps, std::vector<std::string> names) {
    auto events = std::make_shared<CountingEvents>();
    deps.events = events;
    deps.period = 0ms;
    deps.restart_wait = 0ms;
    constexpr std::size_t warm = 200, ticks = 20000;
    (void)levels::start_audio_level_monitoring(deps, std::move(names));
    events->wait(warm);
    const double t0 = cpu_us(CLOCK_PROCESS_CPUTIME_ID);
    events->wait(warm + ticks);
    const double t1 = cpu_us(CLOCK_PROCESS_CPUTIME_ID);
    levels::end_audio_level_monitoring();
    return (t1 - t0) / static_cast<double>(ticks);
}

// Thread CPU time of delivering AUDIO_SECONDS of capture chunks through a recording state.
double deliver_chunks_us(RecordingState& state, AudioSender& channel) {
    const auto samples = tone();
    const double t0 = cpu_us(CLOCK_THREAD_CPUTIME_ID);
    for (int b = 0; b < AUDIO_SECONDS * BUFFERS_PER_SECOND; ++b) {
        AudioChunk c;
        c.samples = samples;
        c.sample_rate = 48000;
        c.device_type = DeviceType::Microphone;
        (void)state.send_audio_chunk(std::move(c));
        while (channel.try_recv().value) {
        }
    }
    return cpu_us(CLOCK_THREAD_CPUTIME_ID) - t0;
}

void BM_MeterOnRecordingChunks(benchmark::State& st) {
    for (auto _ : st) {
        auto state = RecordingState::create();
        state->set_microphone_device(
            std::make_shared<devices::AudioDevice>(devices::AudioDevice{"Bench Mic", devices::DeviceType::Input}));
        auto channel = AudioSender::unbounded();
        state->set_audio_sender(channel);
        state->start_recording();
        const double bare = deliver_chunks_us(*state, channel);

        levels::LevelMeterDeps deps;
        deps.recording_state = [state] { return state; };
        auto events = std::make_shared<CountingEvents>();
        deps.events = events;
        deps.restart_wait = 0ms;
        (void)levels::start_audio_level_monitoring(deps, {"Bench Mic"});
        events->wait(1);  // the tap is in place
        const double tapped = deliver_chunks_us(*state, channel);
        levels::end_audio_level_monitoring();

        const double delivery = std::max(0.0, tapped - bare) / AUDIO_SECONDS;
        const double tick = tick_us(deps, {"Bench Mic"});
        st.counters["delivery_us_per_audio_s"] = delivery;
        st.counters["tick_us"] = tick;
        st.counters["share_of_one_core"] = (delivery + 10 * tick) / 1e6;
    }
}

void BM_MeterOwnStreams(benchmark::State& st) {
    const int streams = static_cast<int>(st.range(0));
    for (auto _ : st) {
        auto host = std::make_shared<qv::test::ScriptedAudioHost>();
        std::vector<qv::platform::HostDevice> devices;
        std::vector<std::string> names;
        for (int i = 0; i < streams; ++i) {
            names.push_back("Bench Mic " + std::to_string(i));
            devices.push_back(qv::test::endpoint(names.back(), true));
        }
        host->set_devices(devices);
        levels::LevelMeterDeps deps;
        deps.host = host;
        auto events = std::make_shared<CountingEvents>();
        deps.events = events;
        deps.restart_wait = 0ms;
        (void)levels::start_audio_level_monitoring(deps, names);
        events->wait(1);  // every stream is open
        const auto samples = tone();
        const double t0 = cpu_us(CLOCK_THREAD_CPUTIME_ID);
        for (int b = 0; b < AUDIO_SECONDS * BUFFERS_PER_SECOND; ++b)
            for (auto* s : host->streams) s->on_data({qv::platform::SampleFormat::F32, samples.data(), BUFFER});
        const double delivery = (cpu_us(CLOCK_THREAD_CPUTIME_ID) - t0) / AUDIO_SECONDS;
        levels::end_audio_level_monitoring();
        const double tick = tick_us(deps, names);
        st.counters["streams"] = streams;
        st.counters["delivery_us_per_audio_s"] = delivery;
        st.counters["tick_us"] = tick;
        st.counters["share_of_one_core"] = (delivery + 10 * tick) / 1e6;
    }
}

}  // namespace

BENCHMARK(BM_MeterOnRecordingChunks)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeterOwnStreams)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
