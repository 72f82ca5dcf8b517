#pragma once
// What the recording start needs to choose its recognition engine in this program: the saved
// transcript configuration read from the settings database, and the registered engines.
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

// The selection over the application's database and the registered engines (recognition_engines).
qv::audio::transcription::EngineSelection make_engine_selection(qv::shell::App& app);

}  // namespace app_lib
