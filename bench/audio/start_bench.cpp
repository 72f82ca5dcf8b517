// From the start command to "recording-started": the whole start in process over a scripted
// microphone, the real saver (meeting folder, metadata) and the real pipeline with the Silero VAD.
//
// BM_StartToRecordingStarted: an engine whose model is already loaded; only the span from the call to
// the event is timed, the session is torn down between iterations.
// BM_RealSizeStarts*: the real Parakeet engine over the first catalogue model at its real file sizes
// (the synthetic graphs padded as the tests install them), five start/stop cycles in one process with
// the real stop (which unloads the model). The sentence is spoken from the press on: "unheard_ms" is
// press -> the microphone's stream plays (what was said before is lost), "started_ms" press ->
// "recording-started", "first_line_ms" press -> the first "transcript-update".
// The first run begins without an optimised copy of the model and makes none (a recording that starts
// before the background preparation is done opens the model as it is); the second begins once the
// copy is made, as the program makes it after a download ("prepare_ms": that work alone, on the
// benchmark's processors while nothing else of the program runs).
// BM_EngineLoad / BM_BareOrtSession: the engine's load of that model from its saved copy, beside ONNX
// Runtime creating the encoder's session from the same copy with the same options in a bare program.
// BM_MemoryOverTwentyRecordings: resident memory after the 1st, 5th, 10th and 20th of twenty start/stop
// cycles, and the growth from the 1st to the 20th; the program's allocator setup applies (main below).
// BM_ProgramStarts: the built program, headless, over a private PulseAudio daemon's virtual
// microphone, with the same model files installed in its data folder: five starts and stops through
// its commands in one launch right after the install (no optimised copy yet), then five in a second
// launch. A sentence of synthetic speech ("speech_s" long, one segment for the voice-activity
// detector) is played into the microphone from the press on: "first_line_audio_s", the length of the
// audio behind the first transcript line, falls short of it by what was said before the microphone
// opened, and a start that misses all of it leaves the line figures at -1.
#include <benchmark/benchmark.h>
#include <cpu_provider_factory.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "audio/vad/silero_model.hpp"
#include "ml/onnx_env.hpp"
#include "ml/session_cache.hpp"
#include "parakeet_engine/transcription_adapter.hpp"
#include "shell/app.hpp"
#include "support/engine_registry.hpp"
#include "support/headless_program.hpp"
#include "support/pulse_daemon.hpp"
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
struct Slots {
    std::shared_ptr<transcription::ParakeetRecognizer> p = std::make_shared<LoadedParakeet>();
    qv::expected<void, std::string> whisper_init() { return {}; }
    std::shared_ptr<transcription::WhisperRecognizer> whisper_engine() { return nullptr; }
    qv::expected<void, std::string> parakeet_init() { return {}; }
    std::shared_ptr<transcription::ParakeetRecognizer> parakeet_engine() { return p; }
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
        return transcription::EngineSelection{std::make_shared<Config>(),
                                              qv::test::registry_over(std::make_shared<Slots>())};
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

struct RealSlots {
    std::shared_ptr<ParakeetEngine> engine;
    qv::expected<void, std::string> whisper_init() { return {}; }
    std::shared_ptr<transcription::WhisperRecognizer> whisper_engine() { return nullptr; }
    qv::expected<void, std::string> parakeet_init() { return {}; }
    std::shared_ptr<transcription::ParakeetRecognizer> parakeet_engine() {
        return std::make_shared<qv::parakeet_engine::ParakeetRecognizerAdapter>(engine);
    }
};
struct V3Config : transcription::TranscriptConfigSource {
    transcription::TranscriptConfigRead read() override {
        return transcription::TranscriptConfigRead::of({"parakeet", V3});
    }
};

// One in-process program: JFK's sentence spoken in real time from the press on into a scripted
// microphone, which delivers what is said once its stream plays (what came before is unheard, as with a
// real microphone); the real engine over the padded model, the real start and stop.
class RealSizeRecorder {
public:
    RealSizeRecorder() {
        app_ = std::move(*qv::shell::Builder().mode(qv::shell::Mode::Headless).build(qv::shell::Context{}));
        qv::audio::vad::prepare_silero_session();  // as the program does at launch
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
            return transcription::EngineSelection{std::make_shared<V3Config>(),
                                                  qv::test::registry_over(slots)};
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
        services_.stop.engines = qv::test::registry_over(slots_);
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
        double unheard_ms = -1;  // press -> the microphone's stream plays
        std::string error;
    };
    // One start, waiting up to a minute for the first transcript line, and the real stop.
    Cycle record() {
        Cycle c;
        const auto pressed = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(mu_);
            started_at_.reset();
            first_line_at_.reset();
            pressed_ = pressed;
            playing_at_.reset();
        }
        auto started =
            run_recording_start(*app_, services_, StartVariant::WithDevices,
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
            if (playing_at_) c.unheard_ms = ms_between(pressed, *playing_at_);
        }
        stop_speaking();
        auto stopped = stop_recording_with(std::make_shared<qv::shell::AppEventEmitter>(*app_), services_);
        if (!stopped)
            c.error = stopped.error();
        else if (c.first_line_ms < 0)
            c.error = "no transcript line within a minute";
        return c;
    }

private:
    void mark(std::optional<std::chrono::steady_clock::time_point>& slot) {
        std::lock_guard lock(mu_);
        if (!slot) slot = std::chrono::steady_clock::now();
        changed_.notify_all();
    }
    // Plays the rest of the sentence begun at the press into the stream in 10 ms blocks at the real rate.
    void speak(qv::test::ScriptedAudioHost::Stream& stream) {
        stop_speaking();
        speaking_ = true;
        const auto now = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration since_press{};
        {
            std::lock_guard lock(mu_);
            if (!playing_at_) playing_at_ = now;
            since_press = now - pressed_;
        }
        auto on_data = stream.on_data;
        auto alive = stream.alive;
        const std::uint32_t channels = std::max<std::uint16_t>(stream.config.channels, 1);
        const std::size_t block = stream.config.sample_rate / 100;
        std::vector<float> speech =
            stream.config.sample_rate == 48000
                ? speech_
                : qv::audio::transcription::resample_audio(speech_, 48000, stream.config.sample_rate);
        const auto unheard_blocks = static_cast<std::size_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(since_press).count() / 10);
        speaker_ =
            std::thread([this, on_data, alive, channels, block, unheard_blocks, speech = std::move(speech)] {
                auto next = std::chrono::steady_clock::now();
                std::vector<float> frames(block * channels);
                for (std::size_t at = unheard_blocks * block; at + block <= speech.size() && speaking_;
                     at += block) {
                    for (std::size_t i = 0; i < block; ++i)
                        for (std::uint32_t ch = 0; ch < channels; ++ch)
                            frames[i * channels + ch] = speech[at + i];
                    if (!*alive) return;
                    on_data(qv::platform::InputBuffer{qv::platform::SampleFormat::F32, frames.data(),
                                                      frames.size()});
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
    // guarded by mu_
    std::optional<std::chrono::steady_clock::time_point> started_at_, first_line_at_, playing_at_;
    std::chrono::steady_clock::time_point pressed_;  // guarded by mu_
    qv::shell::ListenHandle started_listener_, line_listener_;
};

void five_starts(benchmark::State& st, bool saved_copy) {
    const fs::path folder = fs::path(QV_PADDED_MODELS) / "parakeet" / V3;
    drop_saved_copies(folder);
    if (saved_copy) {
        const auto began = std::chrono::steady_clock::now();
        if (qv::parakeet_engine::prepare_model_copies(folder, true) !=
            qv::parakeet_engine::CopyPreparation::Done) {
            st.SkipWithError("the copy could not be made");
            return;
        }
        st.counters["prepare_ms"] = ms_between(began, std::chrono::steady_clock::now());
    }
    for (auto _ : st) {
        RealSizeRecorder recorder;
        if (!recorder.has_speech()) {
            st.SkipWithError("no speech sample");
            return;
        }
        double slowest_start = 0;
        for (int i = 1; i <= 5; ++i) {
            auto c = recorder.record();
            if (!c.error.empty()) {
                st.SkipWithError(c.error.c_str());
                return;
            }
            slowest_start = std::max(slowest_start, c.started_ms);
            st.counters["slowest_of_5_started_ms"] = slowest_start;
            if (i == 1 || i == 5) {
                st.counters[fmt::format("start{}_unheard_ms", i)] = c.unheard_ms;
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
    if (qv::parakeet_engine::prepare_model_copies(fs::path(QV_PADDED_MODELS) / "parakeet" / V3, true) !=
        qv::parakeet_engine::CopyPreparation::Done) {  // the copy exists before timing
        st.SkipWithError("the copy could not be made");
        return;
    }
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
        Ort::Session session(qv::ml::ort_env(),
                             qv::ml::optimized_copy_path(encoder, qv::ml::WeightPacking::InCopy).c_str(),
                             options);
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

// The model folder of the program's data folder, its files linked to the padded ones.
bool install_padded_model_for_program() {
    const fs::path from = fs::path(QV_PADDED_MODELS) / "parakeet" / V3;
    const fs::path to =
        qv::test::test_home() / ".local/share/com.morvek.quorvantelix-v2/models/parakeet" / V3;
    std::error_code ec;
    fs::remove_all(to, ec);
    fs::create_directories(to, ec);
    for (const char* name :
         {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt"}) {
        fs::create_symlink(from / name, to / name, ec);
        if (ec) return false;
    }
    return true;
}

// pacat playing silence into a sink of the daemon this process uses, ended with the object.
class SilenceIntoSink {
public:
    explicit SilenceIntoSink(const std::string& sink) {
        const std::string device = "--device=" + sink;  // nothing is allocated after the fork
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execlp("pacat", "pacat", "--playback", device.c_str(), "--latency-msec=10", "--raw",
                     "--format=float32le", "--rate=48000", "--channels=1", "/dev/zero", nullptr);
            ::_exit(127);
        }
    }
    ~SilenceIntoSink() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    SilenceIntoSink(const SilenceIntoSink&) = delete;
    SilenceIntoSink& operator=(const SilenceIntoSink&) = delete;

private:
    pid_t pid_ = -1;
};

struct ProgramCycle {
    double started_ms = -1;
    double first_line_ms = -1;
    double first_line_audio_s = -1;
    std::string error;
};

// One start with speech played from the press on, the first transcript line, and the stop.
ProgramCycle program_cycle(qv::test::HeadlessProgram& program, qv::test::EventStream& events,
                           const qv::test::PulseDaemon& daemon, const fs::path& speech) {
    using qv::test::Json;
    ProgramCycle c;
    const std::size_t from = events.events().size();
    const auto pressed = std::chrono::steady_clock::now();
    std::thread speaker([&] { daemon.play("mic_feed", speech); });
    const std::string answer =
        program.call("start_recording_with_devices_and_meeting",
                     Json{{"micDeviceName", "FakeMic (input)"}, {"meetingName", "Bench"}}, 300);
    // Without a line within a minute the speech was lost; the line figures then stay at -1.
    if (answer == "200 null") events.wait_for_event("transcript-update", std::chrono::minutes(1), from);
    speaker.join();
    const auto seen = events.events();
    for (std::size_t i = from; i < seen.size(); ++i) {
        if (seen[i].name == "recording-started" && c.started_ms < 0)
            c.started_ms = ms_between(pressed, seen[i].received);
        if (seen[i].name == "transcript-update" && c.first_line_ms < 0) {
            c.first_line_ms = ms_between(pressed, seen[i].received);
            c.first_line_audio_s =
                seen[i].payload.value("audio_end_time", 0.0) - seen[i].payload.value("audio_start_time", 0.0);
        }
    }
    if (answer != "200 null") c.error = "start answered " + answer;
    const std::size_t at_stop = events.events().size();
    const std::string save = (qv::test::make_temp_dir("saves") / "r.wav").string();
    if (program.call("stop_recording", Json{{"args", {{"save_path", save}}}}, 300) != "200 null" ||
        !events.wait_for_event("recording-stopped", std::chrono::minutes(1), at_stop))
        if (c.error.empty()) c.error = "the stop did not end the recording";
    return c;
}

void BM_ProgramStarts(benchmark::State& st) {
    std::string reason;
    auto daemon = qv::test::PulseDaemon::start(
        {qv::test::PulseDaemon::null_sink("desk", "Desk Output"),
         qv::test::PulseDaemon::null_sink("mic_feed", "Mic Feed"),
         qv::test::PulseDaemon::virtual_source("fake_mic", "mic_feed", "FakeMic"), "set-default-sink desk",
         "set-default-source fake_mic"},
        &reason);
    if (!daemon) {
        st.SkipWithError(("no PulseAudio daemon: " + reason).c_str());
        return;
    }
    daemon->use_in_this_process();
    // The virtual microphone sits on a null sink, which while nothing plays into it renders in blocks
    // of up to two seconds: a new record stream's first buffer, the access check's and the recording's,
    // then comes up to two seconds late. A 10 ms stream of silence keeps it delivering as a device does.
    // The sink's idle block that was under way when the stream came still runs to its end.
    SilenceIntoSink silence("mic_feed");
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    auto speech = qv::test::PulseDaemon::speech_wav(
        "The budget review moves to Thursday afternoon. Please send the figures before noon, and keep the "
        "summary short.",
        qv::test::make_temp_dir("speech"));
    auto wav = speech ? qv::test::read_wav(*speech) : std::nullopt;
    if (!wav || !install_padded_model_for_program()) {
        st.SkipWithError("no speech or no model folder");
        return;
    }
    st.counters["speech_s"] = static_cast<double>(wav->samples.size()) / wav->sample_rate;
    for (auto _ : st) {
        for (const char* launch : {"fresh", "relaunch"}) {
            qv::test::HeadlessProgram program;
            if (program.port() == 0) {
                st.SkipWithError("the program did not start");
                return;
            }
            // The system-audio tap hears the speech played into the microphone's sink too; its lines would
            // wait for speaker identification, whose helper has no models here, so that is off.
            auto settings = program.result("get_translation_settings");
            settings["speaker_id_v2_enabled"] = false;
            if (program.call("set_translation_settings", qv::test::Json{{"settings", settings}}) !=
                "200 null") {
                st.SkipWithError("could not turn speaker identification off");
                return;
            }
            auto events = program.events();
            double slowest = 0;
            for (int i = 1; i <= 5; ++i) {
                auto c = program_cycle(program, *events, *daemon, *speech);
                if (!c.error.empty()) {
                    std::fprintf(stderr, "%s\n", program.log().c_str());
                    st.SkipWithError(c.error.c_str());
                    return;
                }
                slowest = std::max(slowest, c.started_ms);
                if (i == 1 || i == 5) {
                    st.counters[fmt::format("{}_start{}_started_ms", launch, i)] = c.started_ms;
                    st.counters[fmt::format("{}_start{}_first_line_ms", launch, i)] = c.first_line_ms;
                    st.counters[fmt::format("{}_start{}_first_line_audio_s", launch, i)] =
                        c.first_line_audio_s;
                }
            }
            st.counters[fmt::format("{}_slowest_of_5_started_ms", launch)] = slowest;
        }
    }
}
BENCHMARK(BM_ProgramStarts)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// As the program does before anything else: the allocator's arenas are bounded and the runtime keeps
// no telemetry.
int main(int argc, char** argv) {
    qv::allocator::bound_arenas();  // before any other thread
    qv::ml::disable_onnx_telemetry();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
