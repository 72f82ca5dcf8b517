// The microphone's gap during a hot swap on a private PulseAudio daemon: from the old stream's last
// chunk to the new stream's first, with the real device layer, capture stage and session registry.
// Beside it, measured in the same run on the same daemon, the floor the swap cannot beat: its fixed
// 50 ms pause plus one record-stream open up to that stream's first chunk. The ratio of the medians
// says how much the swap adds on top of that floor (stopping the old stream, the two registry checks,
// the install). Swaps alternate between "FakeMic" and "SpareMic", virtual sources over two null sinks
// that are kept running the way a live microphone is.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/capture/audio_stream.hpp"
#include "audio/recording_manager.hpp"
#include "audio/session/mic_hot_swap.hpp"
#include "audio/session/registry.hpp"
#include "platform/audio_host.hpp"
#include "support/pulse_daemon.hpp"

using namespace qv::audio;
using namespace qv::audio::recording_commands;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Arrival times of the microphone's chunks, read on a thread of their own.
struct Arrivals {
    AudioSender channel = AudioSender::unbounded();
    std::mutex mu;
    std::vector<Clock::time_point> times;  // guarded by mu
    std::thread reader{[this] {
        while (channel.recv()) {
            std::lock_guard l(mu);
            times.push_back(Clock::now());
        }
    }};
    ~Arrivals() {
        channel.close();
        reader.join();
    }
    // The longest silence between two chunks that arrived within [from, to].
    double longest_gap_ms(Clock::time_point from, Clock::time_point to) {
        std::lock_guard l(mu);
        double longest = 0;
        for (std::size_t i = 1; i < times.size(); ++i)
            if (times[i - 1] >= from && times[i] <= to)
                longest = std::max(longest, ms(times[i] - times[i - 1]));
        return longest;
    }
    std::size_t count() {
        std::lock_guard l(mu);
        return times.size();
    }
};

SharedDevice input(const std::string& name) {
    return std::make_shared<const devices::AudioDevice>(
        devices::AudioDevice{name, devices::DeviceType::Input});
}

// The floor: the swap's pause, then one open on `name`, up to its first chunk.
double pause_and_open_ms(const capture::StreamDeps& deps, const std::string& name) {
    auto state = RecordingState::create();
    auto first = AudioSender::unbounded();
    state->start_recording();
    state->set_audio_sender(first);
    const auto began = Clock::now();
    std::this_thread::sleep_for(SWAP_PAUSE);
    auto stream =
        capture::AudioStream::create(input(name), state, DeviceType::Microphone, std::nullopt, deps);
    if (!stream) return -1;
    if (!first.recv_for(std::chrono::seconds(5))) return -1;
    const double took = ms(Clock::now() - began);
    (*stream)->stop();
    state->stop_recording();
    return took;
}

void BM_MicHotSwapGap(benchmark::State& st) {
    std::string reason;
    auto daemon = qv::test::PulseDaemon::start(
        {qv::test::PulseDaemon::null_sink("mic_feed", "MicFeed"),
         qv::test::PulseDaemon::null_sink("spare_feed", "SpareFeed"),
         qv::test::PulseDaemon::virtual_source("fake_mic", "mic_feed", "FakeMic"),
         qv::test::PulseDaemon::virtual_source("spare_mic", "spare_feed", "SpareMic")},
        &reason);
    if (!daemon) {
        st.SkipWithError(reason.c_str());
        return;
    }
    daemon->use_in_this_process();

    auto host = qv::platform::default_audio_host();
    // An idle null sink sleeps in blocks of up to two seconds, so a stream newly opened on a source
    // over its monitor waits for the end of the block. A microphone is never idle like that: one
    // low-latency stream held open on each source keeps both feeds running in small blocks.
    std::vector<std::unique_ptr<qv::platform::InputStream>> keepers;
    auto listed = host->devices();
    if (!listed) {
        st.SkipWithError(listed.error().c_str());
        return;
    }
    for (const auto& d : *listed) {
        if (d.name != "FakeMic" && d.name != "SpareMic") continue;
        auto keeper = host->open_input(
            d, d.config, [](const qv::platform::InputBuffer&) {}, [](const std::string&) {});
        if (!keeper || !(*keeper)->play()) {
            st.SkipWithError("no keeper stream");
            return;
        }
        keepers.push_back(std::move(*keeper));
    }

    RecordingManagerOptions options;
    options.streams.host = host;
    options.device_monitor = false;
    auto manager = std::make_shared<RecordingManager>(options);
    auto state = manager->state();
    Arrivals arrivals;
    state->start_recording();
    state->set_audio_sender(arrivals.channel);
    auto first = capture::AudioStream::create(input("FakeMic"), state, DeviceType::Microphone, std::nullopt,
                                              manager->stream_deps());
    if (!first) {
        st.SkipWithError(first.error().c_str());
        return;
    }
    manager->stream_manager().set_mic_stream(std::move(*first));
    if (!commit_recording_start(start_epoch_snapshot(), manager, new_session_id(), {})) {
        st.SkipWithError("commit refused");
        return;
    }

    constexpr int swaps = 30;
    std::vector<double> gaps, floors;
    for (auto _ : st) {
        for (int i = 0; i < swaps; ++i) {
            const std::string target = i % 2 == 0 ? "SpareMic" : "FakeMic";
            const std::string other = i % 2 == 0 ? "FakeMic" : "SpareMic";
            // Let the current stream run steadily before the swap.
            const std::size_t before = arrivals.count();
            while (arrivals.count() < before + 20) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const auto began = Clock::now();
            if (auto swapped = do_mic_swap(target, state); !swapped) {
                st.SkipWithError(swapped.error().c_str());
                break;
            }
            const std::size_t at_install = arrivals.count();
            while (arrivals.count() < at_install + 20)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            gaps.push_back(arrivals.longest_gap_ms(began - std::chrono::milliseconds(100), Clock::now()));
            // The floor, opened on the device the swap just left.
            const double floor = pause_and_open_ms(manager->stream_deps(), other);
            if (floor < 0) {
                st.SkipWithError("the floor's stream did not deliver");
                break;
            }
            floors.push_back(floor);
        }
    }
    if (!gaps.empty() && !floors.empty()) {
        st.counters["swaps"] = static_cast<double>(gaps.size());
        st.counters["gap_p50_ms"] = percentile(gaps, 0.5);
        st.counters["gap_p90_ms"] = percentile(gaps, 0.9);
        st.counters["gap_max_ms"] = percentile(gaps, 1.0);
        st.counters["floor_p50_ms"] = percentile(floors, 0.5);
        st.counters["floor_p90_ms"] = percentile(floors, 0.9);
        st.counters["gap_to_floor_p50"] = percentile(gaps, 0.5) / percentile(floors, 0.5);
    }
    if (auto m = RECORDING_MANAGER.take(); m && *m) (*m)->stream_manager().stop_streams();
    clear_session_slots();
    state->stop_recording();
}

}  // namespace

BENCHMARK(BM_MicHotSwapGap)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
