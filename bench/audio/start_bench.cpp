// From the start command to "recording-started": the whole start in process over a scripted
// microphone, the real saver (meeting folder, metadata) and the real pipeline with the Silero VAD.
//
// BM_StartToRecordingStarted: an engine whose model is already loaded; only the span from the call to
// the event is timed, the session is torn down between iterations.
// BM_RealSizeStarts*: the real Parakeet engine over the first catalogue model at its real file sizes
// (the synthetic graphs padded as the tests install them), five start/stop cycles in one process with
// the real stop (which unloads the model). The microphone speaks from the moment its stream plays:
// "started_ms" is press -> "recording-started", "first_line_ms" press -> the first "transcript-update".
// The first run begins without an optimised copy of the model (as right after its download); the
// second with a new engine over the copy the first one saved (as after a relaunch).
// BM_EngineLoad / BM_BareOrtSession: the engine's load of that model from its saved copy, beside ONNX
// Runtime creating the encoder's session from the same copy with the same options in a bare program.
// BM_MemoryOverTwentyRecordings: resident memory after the 1st, 5th, 10th and 20th of twenty start/stop
// cycles, and the growth from the 1st to the 20th; the program's allocator setup applies (main below).
#include <benchmark/benchmark.h>
#include <cpu_provider_factory.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "audio/session/registry.hpp"
#include "audio/session/start.hpp"
#include "audio/session/stop.hpp"
#include "audio/transcription/audio_processing.hpp"
#include "ml/onnx_env.hpp"
#include "ml/session_cache.hpp"
#include "parakeet_engine/transcription_adapter.hpp"
#include "shell/app.hpp"
#include "support/scripted_audio_host.hpp"
#include "support/test_env.hpp"
#include "support/wav_file.hpp"
#include "util/allocator.hpp"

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

namespace fs = std::filesystem;
using qv::parakeet_engine::ParakeetEngine;

const char* V3 = "parakeet-tdt-0.6b-v3-int8";

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

double resident_mb() {
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

void drop_saved_copies(const fs::path& folder) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); ++it) {
        const auto name = it->path().filename().string();
        if (name.find(".optimized.") != std::string::npos) fs::remove(it->path(), ec);
    }
}

struct RealSlots : transcription::EngineSlots {
    std::shared_ptr<ParakeetEngine> engine;
    qv::expected<void, std::string> whisper_init() override { return {}; }
    std::shared_ptr<transcription::WhisperRecognizer> whisper_engine() override { return nullptr; }
    qv::expected<void, std::string> parakeet_init() override { return {}; }
    std::shared_ptr<transcription::ParakeetRecognizer> parakeet_engine() override {
        return std::make_shared<qv::parakeet_engine::ParakeetRecognizerAdapter>(engine);
    }
};
struct V3Config : transcription::TranscriptConfigSource {
    transcription::TranscriptConfigRead read() override {
        return transcription::TranscriptConfigRead::of({"parakeet", V3});
    }
};

// One in-process program: scripted microphone that speaks JFK's sentence in real time from the moment
// its stream plays, the real engine over the padded model, the real start and stop.
class RealSizeRecorder {
public:
    RealSizeRecorder() {
        app_ = std::move(*qv::shell::Builder().mode(qv::shell::Mode::Headless).build(qv::shell::Context{}));
        auto engine = ParakeetEngine::new_with_models_dir(fs::path(QV_PADDED_MODELS));
        slots_->engine = *engine;
        (void)slots_->engine->discover_models();
        auto wav = qv::test::read_wav(QV_JFK_WAV);
        if (wav) speech_ = qv::audio::transcription::resample_audio(wav->samples, wav->sample_rate, 48000);
        speech_.resize(speech_.size() + 48000, 0.0f);  // a second of silence ends the last segment

        host_->set_devices({qv::test::endpoint("FakeMic", true)});
        host_->set_default_input("source.FakeMic");
        host_->play_hook = [this](qv::test::ScriptedAudioHost::Stream& stream) { speak(stream); };
        services_.host = host_;
        services_.engine_selection = [slots = slots_] {
            return transcription::EngineSelection{std::make_shared<V3Config>(), slots};
        };
        services_.manager_options = [] {
            RecordingManagerOptions o;
            o.device_monitor = false;
            return o;
        };
        const auto root = qv::test::make_temp_dir("recordings");
        services_.saver_options.recordings_root = [root] { return root; };
        services_.preparation.job = [](const devices::AudioDevice&,
                                       std::uint64_t) -> qv::expected<void, std::string> { return {}; };
        services_.stop.parakeet_engine = [slots = slots_]() -> std::shared_ptr<transcription::Recognizer> {
            return slots->parakeet_engine();
        };
        complete_defaults(services_);
        started_listener_ = app_->listen("recording-started", [this](const qv::Json&) { mark(started_at_); });
        line_listener_ = app_->listen("transcript-update", [this](const qv::Json&) { mark(first_line_at_); });
    }
    ~RealSizeRecorder() {
        started_listener_.unlisten();
        line_listener_.unlisten();
        stop_speaking();
    }

    bool has_speech() const { return !speech_.empty(); }
    ParakeetEngine& engine() { return *slots_->engine; }

    struct Cycle {
        double started_ms = -1;
        double first_line_ms = -1;
        std::string error;
    };
    // One start, waiting up to a minute for the first transcript line, and the real stop.
    Cycle record() {
        Cycle c;
        {
            std::lock_guard lock(mu_);
            started_at_.reset();
            first_line_at_.reset();
        }
        const auto pressed = std::chrono::steady_clock::now();
        auto started = run_recording_start(*app_, services_, StartVariant::WithDevices,
                                           {"FakeMic (input)", std::nullopt, "Bench", std::nullopt, std::nullopt});
        if (!started) {
            c.error = started.error();
            return c;
        }
        {
            std::unique_lock lock(mu_);
            changed_.wait_for(lock, std::chrono::minutes(1), [&] { return first_line_at_.has_value(); });
            if (started_at_) c.started_ms = ms_between(pressed, *started_at_);
            if (first_line_at_) c.first_line_ms = ms_between(pressed, *first_line_at_);
        }
        stop_speaking();
        auto stopped = stop_recording_with(std::make_shared<qv::shell::AppEventEmitter>(*app_), services_);
        if (!stopped) c.error = stopped.error();
        else if (c.first_line_ms < 0) c.error = "no transcript line within a minute";
        return c;
    }

private:
    void mark(std::optional<std::chrono::steady_clock::time_point>& slot) {
        std::lock_guard lock(mu_);
        if (!slot) slot = std::chrono::steady_clock::now();
        changed_.notify_all();
    }
    // Plays the sentence into the stream in 10 ms blocks at the real rate.
    void speak(qv::test::ScriptedAudioHost::Stream& stream) {
        stop_speaking();
        speaking_ = true;
        auto on_data = stream.on_data;
        auto alive = stream.alive;
        const std::uint32_t channels = std::max<std::uint16_t>(stream.config.channels, 1);
        const std::size_t block = stream.config.sample_rate / 100;
        std::vector<float> speech = stream.config.sample_rate == 48000
                                        ? speech_
                                        : qv::audio::transcription::resample_audio(speech_, 48000,
                                                                                   stream.config.sample_rate);
        speaker_ = std::thread([this, on_data, alive, channels, block, speech = std::move(speech)] {
            auto next = std::chrono::steady_clock::now();
            std::vector<float> frames(block * channels);
            for (std::size_t at = 0; at + block <= speech.size() && speaking_; at += block) {
                for (std::size_t i = 0; i < block; ++i)
                    for (std::uint32_t ch = 0; ch < channels; ++ch) frames[i * channels + ch] = speech[at + i];
                if (!*alive) return;
                on_data(qv::platform::InputBuffer{qv::platform::SampleFormat::F32, frames.data(), frames.size()});
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
            }
        });
    }
    void stop_speaking() {
        speaking_ = false;
        if (speaker_.joinable()) speaker_.join();
    }

    std::unique_ptr<qv::shell::App> app_;
    std::shared_ptr<qv::test::ScriptedAudioHost> host_ = std::make_shared<qv::test::ScriptedAudioHost>();
    std::shared_ptr<RealSlots> slots_ = std::make_shared<RealSlots>();
    SessionServices services_;
    std::vector<float> speech_;
    std::thread speaker_;
    std::atomic<bool> speaking_{false};
    std::mutex mu_;
    std::condition_variable changed_;
    std::optional<std::chrono::steady_clock::time_point> started_at_, first_line_at_;  // guarded by mu_
    qv::shell::ListenHandle started_listener_, line_listener_;
};

void five_starts(benchmark::State& st, bool saved_copy) {
    const fs::path folder = fs::path(QV_PADDED_MODELS) / "parakeet" / V3;
    if (!saved_copy) drop_saved_copies(folder);
    for (auto _ : st) {
        RealSizeRecorder recorder;
        if (!recorder.has_speech()) {
            st.SkipWithError("no speech sample");
            return;
        }
        for (int i = 1; i <= 5; ++i) {
            auto c = recorder.record();
            if (!c.error.empty()) {
                st.SkipWithError(c.error.c_str());
                return;
            }
            if (i == 1 || i == 5) {
                st.counters[fmt::format("start{}_started_ms", i)] = c.started_ms;
                st.counters[fmt::format("start{}_first_line_ms", i)] = c.first_line_ms;
            }
        }
    }
}
void BM_RealSizeStartsWithoutSavedCopy(benchmark::State& st) { five_starts(st, false); }
void BM_RealSizeStartsWithSavedCopy(benchmark::State& st) { five_starts(st, true); }
BENCHMARK(BM_RealSizeStartsWithoutSavedCopy)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealSizeStartsWithSavedCopy)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_EngineLoad(benchmark::State& st) {
    auto engine = *ParakeetEngine::new_with_models_dir(fs::path(QV_PADDED_MODELS));
    (void)engine->discover_models();
    if (!engine->load_model(V3)) {  // makes sure the copy exists before timing
        st.SkipWithError("load failed");
        return;
    }
    engine->unload_model();
    for (auto _ : st) {
        if (!engine->load_model(V3)) {
            st.SkipWithError("load failed");
            return;
        }
        st.PauseTiming();
        engine->unload_model();
        st.ResumeTiming();
    }
}
BENCHMARK(BM_EngineLoad)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_BareOrtSession(benchmark::State& st) {
    const fs::path encoder = fs::path(QV_PADDED_MODELS) / "parakeet" / V3 / "encoder-model.int8.onnx";
    for (auto _ : st) {
        Ort::SessionOptions options;
        options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
        Ort::ThrowOnError(OrtSessionOptionsAppendExecutionProvider_CPU(options, 0));
        options.SetExecutionMode(ORT_PARALLEL);
        options.AddConfigEntry("session.disable_prepacking", "1");
        options.AddConfigEntry("session.use_memory_mapped_ort_model", "1");
        options.AddConfigEntry("session.use_ort_model_bytes_for_initializers", "1");
        Ort::Session session(qv::ml::ort_env(), qv::ml::optimized_copy_path(encoder).c_str(), options);
        benchmark::DoNotOptimize(session);
    }
}
BENCHMARK(BM_BareOrtSession)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_MemoryOverTwentyRecordings(benchmark::State& st) {
    for (auto _ : st) {
        RealSizeRecorder recorder;
        double first = 0;
        for (int i = 1; i <= 20; ++i) {
            auto c = recorder.record();
            if (!c.error.empty()) {
                st.SkipWithError(c.error.c_str());
                return;
            }
            const double rss = resident_mb();
            if (i == 1) first = rss;
            if (i == 1 || i == 5 || i == 10 || i == 20) st.counters[fmt::format("rss_after_{}_mb", i)] = rss;
            if (i == 20) st.counters["growth_pct"] = 100.0 * (rss - first) / first;
        }
    }
}
BENCHMARK(BM_MemoryOverTwentyRecordings)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qv::allocator::bound_arenas();  // as the program's main does, before any other thread
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
