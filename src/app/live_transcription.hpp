#pragma once
// What the recording start needs to choose its recognition engine in this program: the saved
// transcript configuration read from the settings database, and the engine slots of this build.
#include <functional>
#include <memory>

#include "audio/transcription/engine_selection.hpp"
#include "database/app_state.hpp"
#include "platform/secret_store.hpp"

namespace qv::shell {
class App;
}

namespace app_lib {

// Reads the transcription settings afresh on every read, through the body of the data command
// api_get_transcript_config, so the engine choice and the command share one path and its log lines:
// the stored provider and model, or the default ("parakeet", "parakeet-tdt-0.6b-v3-int8") when none
// are stored. A failed read, or no database yet (the first launch), is a failure with its message.
class SettingsTranscriptConfigSource final : public qv::audio::transcription::TranscriptConfigSource {
public:
    using StateLookup = std::function<std::shared_ptr<qv::state::AppState>()>;
    SettingsTranscriptConfigSource(StateLookup state, std::shared_ptr<qv::platform::SecretStore> secrets)
        : state_(std::move(state)), secrets_(std::move(secrets)) {}
    qv::audio::transcription::TranscriptConfigRead read() override;

private:
    StateLookup state_;
    std::shared_ptr<qv::platform::SecretStore> secrets_;
};

// The engine slots of this program: WHISPER_ENGINE with whisper_init, PARAKEET_ENGINE with
// parakeet_init, each behind the audio family's recognizer interface.
class BuiltInEngineSlots final : public qv::audio::transcription::EngineSlots {
public:
    qv::expected<void, std::string> whisper_init() override;
    std::shared_ptr<qv::audio::transcription::WhisperRecognizer> whisper_engine() override;
    qv::expected<void, std::string> parakeet_init() override;
    std::shared_ptr<qv::audio::transcription::ParakeetRecognizer> parakeet_engine() override;
};

// The selection over the application's database and the built-in engine slots.
qv::audio::transcription::EngineSelection make_engine_selection(qv::shell::App& app);

}  // namespace app_lib
