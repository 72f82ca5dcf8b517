// The Secret Service backend against a real gnome-keyring-daemon on a private bus, and without one.
#include "platform/secret_store.hpp"

#include <gtest/gtest.h>

#include "support/secret_service.hpp"

namespace {

const std::vector<std::string> OUR_ITEMS = {"xdg:schema", "com.morvek.quorvantelix-v2.ApiKey"};

TEST(SystemSecretStore, StoresReplacesAndRemovesOneItemPerSlot) {
    qv::test::PrivateSecretService service;
    ASSERT_TRUE(service.ready()) << service.error();
    auto store = qv::platform::make_system_secret_store();

    auto missing = store->get("settings.groqApiKey");
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_FALSE(missing->has_value());

    ASSERT_TRUE(store->set("settings.groqApiKey", "k1"));
    ASSERT_TRUE(store->set("transcript_settings.groqApiKey", "t1"));
    ASSERT_TRUE(store->set("settings.groqApiKey", "k2"));  // replaces, does not add
    EXPECT_EQ(store->get("settings.groqApiKey")->value_or(""), "k2");
    EXPECT_EQ(store->get("transcript_settings.groqApiKey")->value_or(""), "t1");
    EXPECT_EQ(service.count_items(OUR_ITEMS), 2);
    // Labels name the slot, never the secret.
    for (const auto& line : service.search({"slot", "settings.groqApiKey"})) {
        if (line.rfind("label = ", 0) == 0) {
            EXPECT_EQ(line.find("k2"), std::string::npos) << line;
        }
    }

    ASSERT_TRUE(store->remove("settings.groqApiKey"));
    ASSERT_TRUE(store->remove("settings.groqApiKey"));  // a missing item is no error
    EXPECT_FALSE(store->get("settings.groqApiKey")->has_value());
    EXPECT_EQ(service.count_items(OUR_ITEMS), 1);
}

TEST(SystemSecretStore, FailsClearlyWhenNoSecretServiceRuns) {
    qv::test::PrivateSecretService bus_only(/*with_keyring=*/false);
    ASSERT_TRUE(bus_only.ready()) << bus_only.error();
    auto store = qv::platform::make_system_secret_store();
    auto saved = store->set("settings.groqApiKey", "k1");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().rfind("Secret service unavailable: ", 0), 0u) << saved.error();
    EXPECT_EQ(saved.error().find("k1"), std::string::npos);
    // A lookup finds nothing there (libsecret reports an absent service as no items).
    auto got = store->get("settings.groqApiKey");
    EXPECT_TRUE(!got || !got->has_value());
}

}  // namespace
