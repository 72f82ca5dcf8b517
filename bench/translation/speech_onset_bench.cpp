// Spoken output from admission to sound: the time from `enqueue_translated_speech` to the first
// audible sample rendered on "Speakers" (the "playback_first_nonzero" latency mark), with the fake
// text-to-speech server answering at once and a private PulseAudio daemon playing. Reported as p50
// and p95 in milliseconds and as ratios to the stream latency PulseAudio reports for the player's
// stream in the same run (buffer plus sink latency of its sink input).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <regex>

#include "fakes/glimvoran.hpp"
#include "platform/linux/pulse_audio_host.hpp"
#include "shell/event_emitter.hpp"
#include "support/pulse_daemon.hpp"
#include "support/stderr_capture.hpp"
#include "translation/speech.hpp"

using namespace qv::translation;

namespace {

class Idle final : public qv::shell::EventEmitter {
public:
    qv::expected<void, std::string> emit(const std::string&, const qv::Json& payload) override {
        std::lock_guard lock(mu_);
        if (payload["state"] != "speaking") ++ends_;
        cv_.notify_all();
        return {};
    }
    bool wait(std::size_t n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return ends_ >= n; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t ends_ = 0;
};

std::optional<double> stage_us(const std::string& log, const std::string& trace, const std::string& stage) {
    const std::string key = "trace=" + trace + " stage=" + stage + " elapsed_us=";
    const auto at = log.find(key);
    if (at == std::string::npos) return std::nullopt;
    return std::stod(log.substr(at + key.size(), 20));
}

// Buffer plus sink latency of the one sink input, in microseconds.
std::optional<double> stream_latency_us(const qv::test::PulseDaemon& daemon) {
    std::string out;
    if (daemon.pactl({"list", "sink-inputs"}, &out) != 0) return std::nullopt;
    std::smatch b, s;
    if (!std::regex_search(out, b, std::regex("Buffer Latency: ([0-9]+) usec")) ||
        !std::regex_search(out, s, std::regex("Sink Latency: ([0-9]+) usec")))
        return std::nullopt;
    return std::stod(b[1]) + std::stod(s[1]);
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

void BM_AdmissionToFirstSound(benchmark::State& st) {
    std::string reason;
    auto daemon = qv::test::PulseDaemon::start(
        {qv::test::PulseDaemon::null_sink("speakers", "Speakers", "",
                                          "format=float32le rate=48000 channels=2"),
         "set-default-sink speakers"},
        &reason);
    if (!daemon) {
        st.SkipWithError(reason.c_str());
        return;
    }
    daemon->use_in_this_process();
    qv::test::FakeGlimvoran fake;
    fake.use();
    fake.control({{"tone_seconds", 0.3}});

    SpeechManager::Options options;
    options.host = qv::platform::linux_pulse::make_pulse_audio_host(std::chrono::seconds(5));
    options.player.callbacks_stall = std::chrono::seconds(10);
    auto* manager = new SpeechManager(options);  // lives with its threads
    auto idle = std::make_shared<Idle>();
    manager->install_emitter(idle);
    manager->apply_spoken_setting(true);

    qv::test::StderrCapture log;
    // One utterance first, so the server runs and the player's stream is open.
    manager->enqueue_translated_speech("Warm.", "en", "af_heart", "Speakers", UtteranceKind::Outbound,
                                       manager->speech_epoch(), std::string("bench:warm"));
    idle->wait(1);

    std::vector<double> onset_ms, latency_ms;
    std::size_t n = 1;
    for (auto _ : st) {
        const std::string trace = "bench:" + std::to_string(n);
        manager->enqueue_translated_speech("Hello.", "en", "af_heart", "Speakers", UtteranceKind::Outbound,
                                           manager->speech_epoch(), trace);
        if (!idle->wait(++n)) {
            st.SkipWithError("an utterance did not finish");
            break;
        }
        st.PauseTiming();
        const std::string text = log.text();
        const auto admitted = stage_us(text, trace, "speech_queue_admitted");
        const auto sound = stage_us(text, trace, "playback_first_nonzero");
        if (admitted && sound) onset_ms.push_back((*sound - *admitted) / 1000.0);
        if (auto l = stream_latency_us(*daemon)) latency_ms.push_back(*l / 1000.0);
        st.ResumeTiming();
    }
    manager->apply_spoken_setting(false);
    if (onset_ms.empty() || latency_ms.empty()) {
        st.SkipWithError("no onset or stream latency was measured");
        return;
    }
    const double latency = percentile(latency_ms, 0.5);
    st.counters["p50_ms"] = percentile(onset_ms, 0.5);
    st.counters["p95_ms"] = percentile(onset_ms, 0.95);
    st.counters["stream_latency_ms"] = latency;
    st.counters["p50_ratio"] = percentile(onset_ms, 0.5) / latency;
    st.counters["p95_ratio"] = percentile(onset_ms, 0.95) / latency;
}
BENCHMARK(BM_AdmissionToFirstSound)->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
