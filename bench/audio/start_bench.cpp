// From the start command to "recording-started": the whole start in process over a scripted
// microphone, an engine whose model is already loaded, the real saver (meeting folder, metadata) and
// the real pipeline with the Silero VAD. Only the span from the call to the event is timed; the
// session is torn down between iterations.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "audio/session/registry.hpp"
#include "audio/session/start.hpp"
#include "shell/app.hpp"
#include "support/scripted_audio_host.hpp"
#include "support/test_env.hpp"

using namespace qv::audio;
using namespace qv::audio::recording_commands;

namespace {

struct LoadedParakeet : transcription::ParakeetRecognizer {
    bool is_model_loaded() override { return true; }
    std::optional<std::string> get_current_model() override { return "tiny"; }
    std::vector<transcription::LocalModel> discover_models() override { return {}; }
    qv::expected<void, std::string> load_model(const std::string&) override { return {}; }
    qv::expected<std::string, std::string> transcribe_audio(std::vector<float>) override {
        return std::string();
    }
    bool unload() override { return true; }
};
struct Slots : transcription::EngineSlots {
    std::shared_ptr<transcription::ParakeetRecognizer> p = std::make_shared<LoadedParakeet>();
    qv::expected<void, std::string> whisper_init() override { return {}; }
    std::shared_ptr<transcription::WhisperRecognizer> whisper_engine() override { return nullptr; }
    qv::expected<void, std::string> parakeet_init() override { return {}; }
    std::shared_ptr<transcription::ParakeetRecognizer> parakeet_engine() override { return p; }
};
struct Config : transcription::TranscriptConfigSource {
    transcription::TranscriptConfigRead read() override {
        return transcription::TranscriptConfigRead::of({"parakeet", "tiny"});
    }
};

void BM_StartToRecordingStarted(benchmark::State& st) {
    auto app = std::move(*qv::shell::Builder().mode(qv::shell::Mode::Headless).build(qv::shell::Context{}));
    auto host = std::make_shared<qv::test::ScriptedAudioHost>();
    host->set_devices({qv::test::endpoint("FakeMic", true)});
    host->set_default_input("source.FakeMic");
    SessionServices services;
    services.host = host;
    services.engine_selection = [] {
        return transcription::EngineSelection{std::make_shared<Config>(), std::make_shared<Slots>()};
    };
    services.manager_options = [] {
        RecordingManagerOptions o;
        o.device_monitor = false;
        return o;
    };
    const auto root = qv::test::make_temp_dir("recordings");
    services.saver_options.recordings_root = [root] { return root; };
    services.preparation.job = [](const devices::AudioDevice&,
                                  std::uint64_t) -> qv::expected<void, std::string> { return {}; };
    complete_defaults(services);

    std::atomic<std::int64_t> started_at{0};
    auto listener = app->listen("recording-started", [&](const qv::Json&) {
        started_at = std::chrono::steady_clock::now().time_since_epoch().count();
    });
    for (auto _ : st) {
        started_at = 0;
        const auto began = std::chrono::steady_clock::now();
        auto r = run_recording_start(*app, services, StartVariant::WithDevices,
                                     {"FakeMic (input)", std::nullopt, "Bench", std::nullopt, std::nullopt});
        if (!r || started_at == 0) {
            st.SkipWithError(r ? "no recording-started" : r.error().c_str());
            break;
        }
        const auto took =
            std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(started_at.load())) -
            began;
        st.SetIterationTime(std::chrono::duration<double>(took).count());
        if (auto m = RECORDING_MANAGER.take(); m && *m) (*m)->stop_streams_and_force_flush();
        clear_session_slots();
    }
    listener.unlisten();
}
BENCHMARK(BM_StartToRecordingStarted)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
