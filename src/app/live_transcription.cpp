/*
 * Feeds the saved transcript settings and the engine registry into the choice of a recognition
 * engine, turning missing state and failed reads into failure values.
 */
#include "app/live_transcription.hpp"

#include "api/settings_commands.hpp"
#include "app/engines.hpp"
#include "shell/app.hpp"

namespace app_lib {

using qv::audio::transcription::TranscriptConfigRead;

TranscriptConfigRead SettingsTranscriptConfigSource::read() {
    // Looked up on each read, so a database that opens after the selection was made is found by
    // the next read.
    auto state = state_ ? state_() : nullptr;
    if (!state) return TranscriptConfigRead::failure("Database not initialized");
    auto config = qv::api::api_get_transcript_config(*state, *secrets_, std::nullopt);
    if (!config) return TranscriptConfigRead::failure(std::move(config).error());
    return TranscriptConfigRead::of({std::move(config->provider), std::move(config->model)});
}

qv::audio::transcription::EngineSelection make_engine_selection(qv::shell::App& app) {
    // Holds the application by reference, so the selection must not be used after it is gone.
    auto lookup = [&app] { return app.try_state<qv::state::AppState>(); };
    return {
        std::make_shared<SettingsTranscriptConfigSource>(lookup, app.state<qv::api::ApiServices>()->secrets),
        recognition_engines()};
}

}  // namespace app_lib
