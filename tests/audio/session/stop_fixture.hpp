#pragma once
// A committed recording session assembled in process, the way the start leaves it: a recording
// manager over a scripted microphone with the energy VAD, a recording saver writing a real meeting
// folder (checkpoints through ffmpeg), a transcription task over a scripted Parakeet engine, the
// transcript sink and the two internal listeners, all published in the session registry.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/recording/recording_saver.hpp"
#include "audio/recording/transcripts.hpp"
#include "audio/session/registry.hpp"
#include "audio/session/services.hpp"
#include "audio/session/stop.hpp"
#include "audio/transcription/builtin_engines.hpp"
#include "audio/transcription/transcription_task.hpp"
#include "shell/app.hpp"
#include "shell/event_emitter.hpp"
#include "support/scripted_audio_host.hpp"
#include "support/scripted_vad.hpp"
#include "support/test_env.hpp"

namespace qv::test {

// Answers "line N" for the N-th chunk; with `hang` set, every call waits until released.
class LineNumberingParakeet : public audio::transcription::ParakeetRecognizer {
public:
    bool is_model_loaded() override { return true; }
    std::optional<std::string> get_current_model() override { return "tiny"; }
    std::vector<audio::transcription::LocalModel> discover_models() override { return {}; }
    qv::expected<void, std::string> load_model(const std::string&) override { return {}; }
    qv::expected<std::string, std::string> transcribe_audio(std::vector<float>) override {
        ++in_call;
        const int n = ++calls;
        if (hang) {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return released; });
        }
        --in_call;
        return "line " + std::to_string(n);
    }
    bool unload() override { return true; }
    void release() {
        std::lock_guard lock(mu);
        released = true;
        cv.notify_all();
    }
    std::atomic<int> calls{0};
    std::atomic<int> in_call{0};
    std::atomic<bool> hang{false};

private:
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
};

// The local engine as the stop unloads it; counts the unloads.
class CountingUnload : public audio::transcription::ParakeetRecognizer {
public:
    bool is_model_loaded() override { return unloads == 0; }
    std::optional<std::string> get_current_model() override { return "tiny"; }
    std::vector<audio::transcription::LocalModel> discover_models() override { return {}; }
    qv::expected<void, std::string> load_model(const std::string&) override { return {}; }
    qv::expected<std::string, std::string> transcribe_audio(std::vector<float>) override { return {}; }
    bool unload() override { return ++unloads == 1; }
    std::atomic<int> unloads{0};
};

// The stop's engines with `engine` in the Parakeet slot.
inline std::shared_ptr<const audio::transcription::EngineRegistry> parakeet_slot_holding(
    std::shared_ptr<audio::transcription::LocalRecognizer> engine) {
    auto registry = std::make_shared<audio::transcription::EngineRegistry>();
    registry->add(audio::transcription::parakeet_descriptor(
        {[] { return qv::expected<void, std::string>(); }, [engine] { return engine; }}));
    return registry;
}

// Every event the stop and the storage send, in order.
struct EventLog {
    struct Entry {
        std::string event;
        Json payload;
    };
    std::vector<Entry> entries() {
        std::lock_guard lock(mu);
        return list;
    }
    std::vector<Json> of(const std::string& event) {
        std::vector<Json> out;
        for (auto& e : entries())
            if (e.event == event) out.push_back(e.payload);
        return out;
    }
    void add(const std::string& event, const Json& payload) {
        std::lock_guard lock(mu);
        list.push_back({event, payload});
    }
    std::mutex mu;
    std::vector<Entry> list;
};

class LiveSession {
public:
    explicit LiveSession(audio::recording::CheckpointLimits limits = {}) {
        auto built = shell::Builder().mode(shell::Mode::Headless).build(shell::Context{});
        if (!built) throw std::runtime_error(built.error());
        app = std::move(*built);
        // Registered as the program's setup does, for the commands and the exit path.
        app->manage<audio::recording_commands::SessionServices>(services());
        for (const char* name : {"recording-shutdown-progress", "recording-stopped", "recording-saved"})
            handles.push_back(app->listen(name, [this, name](const Json& p) { events.add(name, p); }));

        host = std::make_shared<ScriptedAudioHost>();
        host->set_devices({endpoint("Desk Mic", true)});
        audio::recording::RecordingSaverOptions saver_options;
        root = make_temp_dir("recordings");
        saver_options.recordings_root = [r = root] { return r; };
        saver_options.limits = limits;
        saver = std::make_shared<audio::recording::RecordingSaver>(saver_options);
        saver->set_meeting_name("Stop Test");

        audio::RecordingManagerOptions o;
        o.streams.host = host;
        o.pipeline.vad_source = energy_source();
        o.device_monitor = false;
        o.settle_wait = std::chrono::milliseconds(0);
        o.saver = audio::saver_port(saver);
        manager = std::make_shared<audio::RecordingManager>(std::move(o));
    }

    ~LiveSession() {
        audio::recording_commands::clear_session_slots();
        // A worker the stop gave up on ends once its engine call returns; let it unwind before the
        // App it emits through goes away.
        const bool was_stuck = engine->in_call.load() > 0;
        engine->release();
        while (engine->in_call.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (was_stuck) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    // Starts capture and commits the session with its transcription task and listeners.
    void commit() {
        using namespace audio::recording_commands;
        auto speech = manager->start_recording(
            audio::devices::AudioDevice{"Desk Mic", audio::devices::DeviceType::Input}, std::nullopt, true);
        if (!speech) throw std::runtime_error(speech.error().message);
        session_id = new_session_id();
        if (!commit_recording_start(start_epoch_snapshot(), manager, session_id,
                                    {"meeting", "standard", "parakeet", "tiny"}))
            throw std::runtime_error("commit refused");
        auto sink = std::make_shared<audio::recording::TranscriptSink>(saver->transcript_sink());
        TRANSCRIPT_SINK.set(sink);
        const std::string id = session_id;
        TRANSCRIPT_SOURCE_LISTENER_ID.set(app->listen("transcript-source-update", [id, sink](const Json& p) {
            audio::recording::on_transcript_source_update(p, id, sink.get());
        }));
        TRANSCRIPT_LISTENER_ID.set(app->listen("transcript-update", [id, sink](const Json& p) {
            audio::recording::on_transcript_update(p, id, sink.get());
        }));
        audio::transcription::TranscriptionTaskInputs inputs;
        inputs.events = std::make_shared<qv::shell::AppEventEmitter>(*app);
        inputs.engine = audio::transcription::TranscriptionEngine::parakeet(engine);
        inputs.recording_session_id = session_id;
        inputs.chunks = *speech;
        TRANSCRIPTION_TASK.set(audio::transcription::TranscriptionTask::start(std::move(inputs)));
    }

    // Feeds `seconds` of microphone audio: two seconds of tone, one of silence, over and over.
    void feed(int seconds) {
        std::vector<float> second;
        for (int s = 0; s < seconds; ++s) {
            second.clear();
            if (fed_ % 3 == 2)
                append_silence(second, 48000);
            else
                append_tone(second, 48000, 48000);
            ++fed_;
            for (std::size_t off = 0; off < second.size(); off += 480)
                host->streams[0]->on_data({platform::SampleFormat::F32, second.data() + off, 480});
        }
    }

    std::filesystem::path folder() const { return *saver->meeting_folder(); }

    // The session's services as the program registers them, with the counting engine to unload.
    std::shared_ptr<audio::recording_commands::SessionServices> services() {
        auto s = std::make_shared<audio::recording_commands::SessionServices>();
        s->stop.engines = parakeet_slot_holding(unload);
        audio::recording_commands::complete_defaults(*s);
        return s;
    }

    std::unique_ptr<shell::App> app;
    std::vector<shell::ListenHandle> handles;
    EventLog events;
    std::shared_ptr<ScriptedAudioHost> host;
    std::filesystem::path root;
    std::shared_ptr<audio::recording::RecordingSaver> saver;
    std::shared_ptr<audio::RecordingManager> manager;
    std::shared_ptr<LineNumberingParakeet> engine = std::make_shared<LineNumberingParakeet>();
    std::shared_ptr<CountingUnload> unload = std::make_shared<CountingUnload>();
    std::string session_id;

private:
    int fed_ = 0;
};

}  // namespace qv::test
