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

TEST(SettingsTranscriptConfigSource, ReadsTheSavedRowOrTheDefault) {
    auto manager = qv::database::DatabaseManager::open_in(qv::test::make_temp_dir("appdata"));
    ASSERT_TRUE(manager) << manager.error().to_string();
    auto pool = manager->shared_pool();
    auto secrets = std::make_shared<qv::test::MemorySecretStore>();
    app_lib::SettingsTranscriptConfigSource source([pool] { return pool; }, secrets);

    auto fresh = source.read();
    ASSERT_EQ(fresh.outcome, Outcome::Config);
    EXPECT_EQ(fresh.config.provider, "parakeet");

    using qv::database::repositories::setting::SettingsRepository;
    ASSERT_TRUE(SettingsRepository::save_transcript_config(*pool, "parakeet", "parakeet-tdt-0.6b-v2"));
    auto saved = source.read();
    ASSERT_EQ(saved.outcome, Outcome::Config);
    EXPECT_EQ(saved.config.model, "parakeet-tdt-0.6b-v2");

    app_lib::SettingsTranscriptConfigSource no_db([] { return nullptr; }, secrets);
    EXPECT_EQ(no_db.read().outcome, Outcome::Failure);
}

}  // namespace
