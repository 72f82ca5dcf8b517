#include "app/live_transcription.hpp"

#include "api/settings_commands.hpp"
#include "parakeet_engine/commands.hpp"
#include "parakeet_engine/transcription_adapter.hpp"
#include "shell/app.hpp"
#include "whisper_engine/commands.hpp"
#include "whisper_engine/transcription_adapter.hpp"

namespace app_lib {

using qv::audio::transcription::TranscriptConfigRead;

TranscriptConfigRead SettingsTranscriptConfigSource::read() {
    auto state = state_ ? state_() : nullptr;
    if (!state) return TranscriptConfigRead::failure("Database not initialized");
    auto config = qv::api::api_get_transcript_config(*state, *secrets_, std::nullopt);
    if (!config) return TranscriptConfigRead::failure(std::move(config).error());
    return TranscriptConfigRead::of({std::move(config->provider), std::move(config->model)});
}

qv::expected<void, std::string> BuiltInEngineSlots::whisper_init() {
    return qv::whisper_engine::whisper_init();
}

std::shared_ptr<qv::audio::transcription::WhisperRecognizer> BuiltInEngineSlots::whisper_engine() {
    return qv::whisper_engine::whisper_recognizer();
}

qv::expected<void, std::string> BuiltInEngineSlots::parakeet_init() {
    auto r = qv::parakeet_engine::parakeet_init();
    if (!r) return qv::unexpected(r.error());
    return {};
}

std::shared_ptr<qv::audio::transcription::ParakeetRecognizer> BuiltInEngineSlots::parakeet_engine() {
    return qv::parakeet_engine::parakeet_recognizer();
}

qv::audio::transcription::EngineSelection make_engine_selection(qv::shell::App& app) {
    auto lookup = [&app] { return app.try_state<qv::state::AppState>(); };
    return {
        std::make_shared<SettingsTranscriptConfigSource>(lookup, app.state<qv::api::ApiServices>()->secrets),
        std::make_shared<BuiltInEngineSlots>()};
}

}  // namespace app_lib
