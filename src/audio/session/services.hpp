#pragma once
// What the recording session (its start, pause, resume and stop, and the live transcription it runs)
// needs of the rest of the program, gathered in one object the application registers as managed
// state at start-up (manage<SessionServices>) and the command table reads with
// state<SessionServices>. Live translation, the streaming recognition server and the tray live in
// later families (or do not exist yet); they are reached through the small ports below, whose
// defaults do what a program without them must do: translation off, no streaming server, no tray.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "audio/devices/audio_device.hpp"
#include "audio/recording/recording_saver.hpp"
#include "audio/recording/store.hpp"
#include "audio/recording_manager.hpp"
#include "audio/session/stop.hpp"
#include "audio/transcription/engine_selection.hpp"
#include "audio/transcription/live_hooks.hpp"
#include "audio/transcription/providers.hpp"
#include "audio/transcription/transcription_task.hpp"
#include "platform/audio_host.hpp"
#include "shell/tray_refresher.hpp"
#include "util/expected.hpp"

namespace qv::shell {
class App;
class EventEmitter;
}  // namespace qv::shell

namespace qv::audio::recording_commands {

// The translation, spoken-output and live-recognition settings: one persistent record, its fields
// in their stored order, each initialised to its default. The translation family encodes, decodes,
// validates and stores it (translation/settings.hpp); the recording start reads it.
struct TranslationSettings {
    bool enabled = false;
    bool original_audio_when_disabled = false;
    std::string my_lang = "fr";
    std::string target_lang = "en";
    std::optional<std::string> outbound_target_lang;  // none: target_lang
    std::optional<std::string> inbound_target_lang;   // none: my_lang
    bool spoken_enabled = false;
    std::string tts_voice = "af_heart";
    std::string output_device = "BlackHole 2ch";
    bool inbound_spoken_enabled = false;
    std::string inbound_tts_voice = "ff_siwis";
    std::string inbound_output_device;  // blank: the default output
    bool speaker_id_v2_enabled = true;
    std::string translation_model = "auto";
    std::string live_asr_engine = providers::STANDARD_ENGINE;
    std::uint32_t voxtral_delay_ms = 480;
    std::string vocabulary;
    bool auto_match_voice = false;
    std::map<std::string, std::string> speaker_voice_overrides;  // ordered by key bytes
    bool speech_catch_up = false;
    bool operator==(const TranslationSettings&) const = default;
};

// Tells the page at a recording's start what its translation goes without ("transcription-error" of
// phase "translation", shown as a notice while the recording runs).
void tell_translation_notice(qv::shell::EventEmitter& events, const std::string& error,
                             const std::string& user_message);

// Success when the stored record still equals the one a start prepared with (all twenty fields),
// else "Translation settings changed while preparing Voxtral. …".
qv::expected<void, std::string> validate_prepared_settings(const TranslationSettings& prepared,
                                                           const TranslationSettings& current);

// Live translation as the recording start uses it.
class LiveTranslationPort {
public:
    virtual ~LiveTranslationPort() = default;
    virtual void set_listen_mode(bool on);
    // Never fails: defaults when nothing usable is stored.
    virtual TranslationSettings load_settings() { return {}; }
    // The refusal text when the microphone would capture the program's own translated voice.
    virtual std::optional<std::string> capture_feedback_conflict(const TranslationSettings&,
                                                                 const std::optional<std::string>&) {
        return std::nullopt;
    }
    // Streaming only: warms translation and voices for the settings read before the server was ready.
    virtual qv::expected<void, std::string> warm_live_translation_ready(const TranslationSettings&) {
        return {};
    }
    virtual qv::expected<void, std::string> configure_original_audio(const TranslationSettings&) {
        return {};
    }
    // Applies the settings to the new session (models, vocabulary, languages, spoken output, warm-ups).
    virtual void begin_translation_session(const std::string& session_id, const TranslationSettings& settings,
                                           bool listen_mode);
    // What the session's transcription hands to translation; none runs it without.
    virtual std::shared_ptr<transcription::LiveTranslationHooks> transcription_hooks() { return nullptr; }
};

// What the recording start gets of the streaming path: whether it is used, the capture selection
// the pipeline feeds, and the loop the transcription task runs in place of the chunk path.
struct StreamingCaptureSetup {
    bool enabled = false;
    std::shared_ptr<pipeline::StreamingCapture> capture;  // none: nothing feeds the server
    std::function<void(
        std::shared_ptr<qv::shell::EventEmitter> events, const std::string& recording_session_id,
        std::shared_ptr<transcription::LiveTranslationHooks> hooks, qv::rt::CancellationToken cancel)>
        loop;
};

// The streaming recognition server's capture selection and readiness.
class StreamingRecognitionPort {
public:
    virtual ~StreamingRecognitionPort() = default;
    // Configures the recording's capture selection; `enabled` when the streaming server is used.
    virtual StreamingCaptureSetup configure_capture(const std::string& engine, std::uint32_t delay_ms,
                                                    bool listen_mode) {
        (void)delay_ms;
        (void)listen_mode;
        return {providers::is_voxtral_engine(engine), nullptr, {}};
    }
    virtual qv::expected<void, std::string> ensure_ready(std::uint32_t) {
        return qv::unexpected(std::string("Streaming recognition is not available in this build."));
    }
    // The pinned model identifier the server must report as ready.
    virtual std::string model_id() const { return "voxtral-mini-realtime"; }
    // Closes the current streaming capture of both sources (after a pause).
    virtual void pause_capture() {}
};

// The audio preparation before the devices open: wake a Bluetooth output, check microphone access.
struct PreparationOptions {
    std::chrono::milliseconds limit{10'000};
    std::chrono::milliseconds tick{50};
    // The blocking job; none runs the real one over the audio host.
    std::function<qv::expected<void, std::string>(const devices::AudioDevice& microphone,
                                                  std::uint64_t epoch)>
        job;
};

struct SessionServices {
    std::shared_ptr<platform::AudioHost> host;
    // The recognition engine choice (the saved configuration and the engine slots).
    std::function<transcription::EngineSelection()> engine_selection;
    // How each recording's manager is built; the saver port is filled in by the start.
    std::function<RecordingManagerOptions()> manager_options;
    recording::RecordingSaverOptions saver_options;
    // The key-value store files (recording preferences); none reads defaults.
    std::shared_ptr<recording::StoreFiles> stores;
    std::shared_ptr<LiveTranslationPort> translation = std::make_shared<LiveTranslationPort>();
    std::shared_ptr<StreamingRecognitionPort> streaming = std::make_shared<StreamingRecognitionPort>();
    // The tray's menu refresh after a start, pause, resume or stop.
    std::shared_ptr<shell::TrayRefresher> tray = shell::no_tray();
    // What the stop reaches outside the audio family.
    StopServices stop;
    // The stop of a committed session, used by the start cancellation (app handle, save path);
    // none runs the ordinary stop.
    std::function<qv::expected<void, std::string>(shell::App&, const std::string&)> stop_recording;
    PreparationOptions preparation;
    transcription::TranscriptionTaskOptions transcription;
};

// Fills what a caller left empty.
void complete_defaults(SessionServices& services);

}  // namespace qv::audio::recording_commands
