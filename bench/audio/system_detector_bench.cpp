// How soon the system-audio detector reports a playback: from launching paplay into the default
// output of a private PulseAudio daemon to the detector's start event (its callback, which the
// monitoring command turns into "system-audio-started"), against one listing of the sink inputs
// on the same daemon (the round trip the detector's worker makes to name the programs). The launch
// includes paplay's own start-up and connection; the counter after_server_notice_us is the part
// from the server's notice that the sink runs to the event.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio/system_detector.hpp"
#include "platform/output_activity.hpp"
#include "support/pulse_daemon.hpp"
#include "support/ratio_reporter.hpp"
#include "support/test_env.hpp"
#include "support/wav_file.hpp"

using namespace qv::audio;
using qv::test::PulseDaemon;
using Clock = std::chrono::steady_clock;

namespace {

struct Daemon {
    Daemon() {
        std::string reason;
        daemon = PulseDaemon::start(
            {PulseDaemon::null_sink("meet_out", "MeetOut"), "set-default-sink meet_out"}, &reason);
        if (!daemon) return;
        daemon->use_in_this_process();
        tone = qv::test::make_temp_dir("tone") / "tone.wav";
        qv::test::write_tone_wav(tone, 48000, 0.7);  // long enough for its stop to pass the change gate
    }
    std::unique_ptr<PulseDaemon> daemon;
    std::filesystem::path tone;
};

Daemon& daemon() {
    static Daemon d;
    return d;
}

// The detector's events with the instant each arrived.
struct Arrivals {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<SystemAudioEvent::Kind, Clock::time_point>> seen;
    SystemAudioCallback callback() {
        return [this](const SystemAudioEvent& e) {
            std::lock_guard g(mu);
            seen.emplace_back(e.kind, Clock::now());
            cv.notify_all();
        };
    }
    bool wait(std::size_t n) {
        std::unique_lock l(mu);
        return cv.wait_for(l, std::chrono::seconds(10), [&] { return seen.size() >= n; });
    }
};

void BM_PaplayStartToStarted(benchmark::State& st) {
    auto& d = daemon();
    if (!d.daemon) {
        st.SkipWithError("no PulseAudio daemon");
        return;
    }
    // A second connection notes when the server reports the sink running, to split the delay into
    // paplay's own start-up and the detector's part after the server's notice.
    auto probe = qv::platform::open_output_activity();
    auto sink = probe ? (*probe)->default_output() : std::nullopt;
    std::mutex probe_mu;
    std::optional<Clock::time_point> running_at;
    auto probe_sub =
        sink ? (*probe)->add_running_listener(*sink,
                                              [&] {
                                                  const auto at = Clock::now();
                                                  if ((*probe)->is_running(*sink).value_or(false)) {
                                                      std::lock_guard g(probe_mu);
                                                      if (!running_at) running_at = at;
                                                  }
                                              })
             : qv::unexpected(std::string("no default output"));
    if (!probe_sub) {
        st.SkipWithError("no probe of the sink");
        return;
    }
    double after_notice_s = 0;
    Arrivals arrivals;
    MacOSSystemAudioDetector detector;
    detector.start(arrivals.callback());
    std::this_thread::sleep_for(std::chrono::seconds(1));  // listeners in place, change gate open
    for (auto _ : st) {
        const std::size_t before = arrivals.seen.size();
        {
            std::lock_guard g(probe_mu);
            running_at.reset();
        }
        const auto launched = Clock::now();
        std::thread player([&] { d.daemon->play("meet_out", d.tone); });
        const bool got = arrivals.wait(before + 2);  // the start, then the stop
        player.join();
        if (!got || arrivals.seen[before].first != SystemAudioEvent::Kind::Started) {
            st.SkipWithError("no start and stop for the playback");
            break;
        }
        const auto started = arrivals.seen[before].second;
        st.SetIterationTime(std::chrono::duration<double>(started - launched).count());
        {
            std::lock_guard g(probe_mu);
            if (running_at) after_notice_s += std::chrono::duration<double>(started - *running_at).count();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(550));  // the gate opens again
    }
    detector.stop();
    st.counters["after_server_notice_us"] =
        benchmark::Counter(after_notice_s * 1e6 / static_cast<double>(st.iterations()));
}
BENCHMARK(BM_PaplayStartToStarted)->UseManualTime()->Iterations(8)->Unit(benchmark::kMicrosecond);

void BM_SinkInputListing(benchmark::State& st) {
    auto& d = daemon();
    auto activity =
        d.daemon ? qv::platform::open_output_activity() : qv::unexpected(std::string("no daemon"));
    if (!activity) {
        st.SkipWithError(activity.error().c_str());
        return;
    }
    for (auto _ : st) {
        auto streams = (*activity)->playing_streams();
        if (!streams) st.SkipWithError("listing failed");
        benchmark::DoNotOptimize(streams);
    }
}
BENCHMARK(BM_SinkInputListing)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return qv::bench::run_with_ratio(argc, argv, "BM_PaplayStartToStarted/iterations:8/manual_time",
                                     "BM_SinkInputListing",
                                     "paplay start to system-audio-started / sink-input listing");
}
