// The recording start's configuration read over a real settings database.
#include "app/live_transcription.hpp"

#include <gtest/gtest.h>

#include "database/app_state.hpp"
#include "database/manager.hpp"
#include "database/repositories/setting.hpp"
#include "support/memory_secret_store.hpp"
#include "support/test_env.hpp"

namespace {

using qv::audio::transcription::TranscriptConfigRead;
using Outcome = TranscriptConfigRead::Outcome;
using qv::database::repositories::setting::SettingsRepository;

// The recording start reads what api_get_transcript_config answers: the default, the saved row,
// and a failure (no database yet, or a stored provider without a key slot) instead of a record.
TEST(SettingsTranscriptConfigSource, ReadsWhatTheTranscriptConfigCommandAnswers) {
    auto manager = qv::database::DatabaseManager::open_in(qv::test::make_temp_dir("appdata"));
    ASSERT_TRUE(manager) << manager.error().to_string();
    auto state = std::make_shared<qv::state::AppState>(std::move(*manager));
    auto secrets = std::make_shared<qv::test::MemorySecretStore>();
    app_lib::SettingsTranscriptConfigSource source([state] { return state; }, secrets);

    auto fresh = source.read();
    ASSERT_EQ(fresh.outcome, Outcome::Config);
    EXPECT_EQ(fresh.config.provider, "parakeet");
    EXPECT_EQ(fresh.config.model, "parakeet-tdt-0.6b-v3-int8");

    auto& pool = state->db_manager.pool();
    ASSERT_TRUE(SettingsRepository::save_transcript_config(pool, "localWhisper", "large-v3"));
    auto saved = source.read();
    ASSERT_EQ(saved.outcome, Outcome::Config);
    EXPECT_EQ(saved.config.provider, "localWhisper");
    EXPECT_EQ(saved.config.model, "large-v3");

    ASSERT_TRUE(SettingsRepository::save_transcript_config(pool, "Parakeet", "x"));
    auto invalid = source.read();
    EXPECT_EQ(invalid.outcome, Outcome::Failure);
    EXPECT_EQ(invalid.message, "encountered unexpected or invalid data: Invalid provider: Parakeet");

    app_lib::SettingsTranscriptConfigSource no_db([] { return nullptr; }, secrets);
    EXPECT_EQ(no_db.read().outcome, Outcome::Failure);
}

}  // namespace
