#include "app/live_transcription.hpp"

#include "database/app_state.hpp"
#include "database/repositories/setting.hpp"
#include "parakeet_engine/transcription_adapter.hpp"
#include "shell/app.hpp"
#include "util/log.hpp"

namespace app_lib {

namespace {
constexpr const char* LOG_TARGET = "app_lib::api::api";
}

using qv::audio::transcription::TranscriptConfigRead;

TranscriptConfigRead SettingsTranscriptConfigSource::read() {
    auto pool = pool_ ? pool_() : nullptr;
    if (!pool) return TranscriptConfigRead::failure("Database not initialized");
    auto row =
        qv::database::repositories::setting::SettingsRepository::get_transcript_config(*pool, *secrets_);
    if (!row) return TranscriptConfigRead::failure(row.error().to_string());
    if (!*row) {
        qv::log::info(LOG_TARGET, "No transcript config found, returning default.");
        return TranscriptConfigRead::of(
            {qv::audio::transcription::DEFAULT_PROVIDER, qv::audio::transcription::DEFAULT_PARAKEET_MODEL});
    }
    qv::log::info(LOG_TARGET, "Found transcript config: provider={}, model={}", (*row)->provider,
                  (*row)->model);
    return TranscriptConfigRead::of({(*row)->provider, (*row)->model});
}

qv::audio::transcription::EngineSelection make_engine_selection(qv::shell::App& app) {
    auto lookup = [&app]() -> std::shared_ptr<qv::database::Pool> {
        auto state = app.try_state<qv::state::AppState>();
        return state ? state->db_manager.shared_pool() : nullptr;
    };
    return {
        std::make_shared<SettingsTranscriptConfigSource>(lookup, qv::platform::make_system_secret_store()),
        std::make_shared<qv::parakeet_engine::BuiltInEngineSlots>()};
}

}  // namespace app_lib
