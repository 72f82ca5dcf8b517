// The settings keys against a real Secret Service (gnome-keyring on a private bus), and without one.
#include <gtest/gtest.h>

#include "database/repositories/setting.hpp"
#include "repo_fixture.hpp"
#include "support/secret_service.hpp"

namespace qv::database {
namespace {

using repositories::setting::SettingsRepository;

TEST(SettingsWithSecretService, AKeyRoundTripsThroughTheKeyringAndNoColumnHoldsIt) {
    // Declared before the store and so destroyed after it, which keeps the service up for as long
    // as the store is in use.
    qv::test::PrivateSecretService service;
    ASSERT_TRUE(service.ready()) << service.error();
    test::RepoDb db;
    auto secrets = platform::make_system_secret_store();

    ASSERT_TRUE(SettingsRepository::save_api_key(db.pool(), *secrets, "groq", "k1"));
    EXPECT_EQ(SettingsRepository::get_api_key(db.pool(), *secrets, "groq")->value_or("?"), "k1");
    // Looks at all five key columns, not just groqApiKey, so a key written to the wrong column is
    // caught too.
    EXPECT_EQ(
        db.scalar(
            "SELECT COUNT(*) FROM settings WHERE groqApiKey IS NOT NULL OR openaiApiKey IS NOT NULL "
            "OR anthropicApiKey IS NOT NULL OR ollamaApiKey IS NOT NULL OR openRouterApiKey IS NOT NULL"),
        "0");
    // The item is found by its slot attribute, which has the same name as in the in-memory store.
    // A count of 1 rules out duplicates.
    EXPECT_EQ(service.count_items({"slot", "settings.groqApiKey"}), 1);
    EXPECT_EQ(SettingsRepository::get_api_key(db.pool(), *secrets, "Claude").error().to_string(),
              "encountered unexpected or invalid data: Invalid provider: Claude");
}

TEST(SettingsWithSecretService, WithoutTheServiceTheSaveFailsAndNothingIsStored) {
    // Only the bus runs here, so ready() holds although nobody on it answers for secrets.
    qv::test::PrivateSecretService bus_only(/*with_keyring=*/false);
    ASSERT_TRUE(bus_only.ready()) << bus_only.error();
    test::RepoDb db;
    // Removes any row that exists from the start, so the count below shows whether the failed save
    // created one.
    db.exec("DELETE FROM settings");
    auto secrets = platform::make_system_secret_store();
    auto r = SettingsRepository::save_api_key(db.pool(), *secrets, "groq", "k1");
    ASSERT_FALSE(r);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM settings"), "0");
    // With no row, the read succeeds and finds nothing, even though no store can be reached.
    EXPECT_FALSE(SettingsRepository::get_api_key(db.pool(), *secrets, "groq")->has_value());
}

}  // namespace
}  // namespace qv::database
