// The settings rows and where each key lives, over the in-memory secret store.
#include <gtest/gtest.h>

#include "database/repositories/setting.hpp"
#include "repo_fixture.hpp"
#include "support/memory_secret_store.hpp"
#include "util/llm_providers.hpp"

namespace qv::database {
namespace {

using namespace repositories::setting;

// Each test starts with one row of id '1' in both tables, so a save updates a row that is there.
// Tests of the first save, where the row has to be created, call empty_tables() first.
struct Settings : ::testing::Test {
    void SetUp() override {
        db.exec(
            "INSERT INTO settings (id, provider, model, whisperModel) VALUES ('1', 'openai', 'gpt', "
            "'large-v3');"
            "INSERT INTO transcript_settings (id, provider, model) VALUES ('1', 'parakeet', 'p');");
    }
    test::RepoDb db;
    qv::test::MemorySecretStore secrets;
    void empty_tables() { db.exec("DELETE FROM settings; DELETE FROM transcript_settings;"); }
};

// Starts without rows to show that saving a key creates the row it belongs to, filled with default
// provider and models, while the key itself goes to the store.
TEST_F(Settings, SavedKeysLiveInTheSecretStoreOnly) {
    empty_tables();
    // The arrow reaches through the result to the optional inside it, so has_value() asks whether
    // something was found, not whether the call succeeded.
    EXPECT_FALSE(SettingsRepository::get_model_config(db.pool())->has_value());
    // Without a row the answer is none. Once the save below has created the row, a provider with
    // no key yet ("claude") reads as empty text instead.
    EXPECT_FALSE(SettingsRepository::get_api_key(db.pool(), secrets, "openai")->has_value());
    EXPECT_FALSE(SettingsRepository::get_api_key(db.pool(), secrets, "builtin-ai")->has_value());

    ASSERT_TRUE(SettingsRepository::save_api_key(db.pool(), secrets, "groq", "gsk-1"));
    // The provider stays the default "openai" although the key saved was for groq: saving a key
    // does not select its provider.
    EXPECT_EQ(db.query("SELECT provider, model, whisperModel, groqApiKey FROM settings"),
              (test::Rows{{"openai", "gpt-4o-2024-11-20", "large-v3", "NULL"}}));
    EXPECT_EQ(secrets.items.at("settings.groqApiKey"), "gsk-1");
    EXPECT_EQ(SettingsRepository::get_api_key(db.pool(), secrets, "groq")->value_or("?"), "gsk-1");
    // A NULL column without an item is the empty text, not none.
    EXPECT_EQ(SettingsRepository::get_api_key(db.pool(), secrets, "claude")->value_or("?"), "");

    // The transcription slots are separate from the summary ones.
    ASSERT_TRUE(SettingsRepository::save_transcript_api_key(db.pool(), secrets, "groq", "gsk-t"));
    // This row too was created by the key save, with the defaults of the transcription table.
    EXPECT_EQ(db.query("SELECT provider, model, groqApiKey FROM transcript_settings"),
              (test::Rows{{"parakeet", "parakeet-tdt-0.6b-v3-int8", "NULL"}}));
    // Both tables have a groqApiKey column, so the item name carries the table as well. Were it
    // the column name alone, "gsk-t" would have overwritten "gsk-1", which the next check rules
    // out.
    EXPECT_EQ(SettingsRepository::get_transcript_api_key(db.pool(), secrets, "groq")->value_or("?"), "gsk-t");
    EXPECT_EQ(SettingsRepository::get_api_key(db.pool(), secrets, "groq")->value_or("?"), "gsk-1");
}

// Ids are compared with their case, and each table has its own list: "deepgram" is refused for
// summaries and "claude" for transcription, though each is valid on the other side.
TEST_F(Settings, ProviderIdsAreCheckedExactly) {
    const std::string invalid = "encountered unexpected or invalid data: Invalid provider: ";
    EXPECT_EQ(SettingsRepository::get_api_key(db.pool(), secrets, "Claude").error().to_string(),
              invalid + "Claude");
    EXPECT_EQ(SettingsRepository::save_api_key(db.pool(), secrets, "deepgram", "k").error().to_string(),
              invalid + "deepgram");
    EXPECT_EQ(SettingsRepository::get_transcript_api_key(db.pool(), secrets, "claude").error().to_string(),
              invalid + "claude");
    // The key of the custom endpoint is part of a larger record, so this call refuses it and names
    // the one to use. Reading it through get_api_key() does work.
    EXPECT_EQ(SettingsRepository::save_api_key(db.pool(), secrets, "custom-openai", "k").error().to_string(),
              "encountered unexpected or invalid data: custom-openai provider should use "
              "save_custom_openai_config() "
              "instead of save_api_key()");
    // A provider without a key accepts a save and drops the value, so callers need no special
    // case. It is still a known id, which is why no error comes back.
    EXPECT_TRUE(SettingsRepository::save_api_key(db.pool(), secrets, "builtin-ai", "k"));
    EXPECT_FALSE(SettingsRepository::get_transcript_api_key(db.pool(), secrets, "parakeet")->has_value());
    // Covers the whole test: neither the refused saves nor the accepted one for "builtin-ai" left
    // an item behind.
    EXPECT_TRUE(secrets.items.empty());
}

// Every provider of the shared table has a working key slot: a column of the settings table whose
// key lives in the secret store under its item, or no key at all, or the custom record's.
TEST_F(Settings, EveryProviderOfTheTableKeepsItsKeyWhereTheTableSays) {
    using llm_providers::EndpointPolicy;
    using llm_providers::KeySlot;
    // All providers are saved into the same database and store, one after another. The key text
    // holds the provider's id, so a slot that returned another provider's key would show up as a
    // wrong value.
    for (const auto& p : llm_providers::PROVIDERS) {
        const std::string id(p.id);
        // A provider of a fixed host is unusable without a key of its own.
        if (p.endpoint == EndpointPolicy::FixedHost) {
            // Guards the table itself: an entry with a fixed host and any other key slot fails
            // here, before its storage is tried.
            EXPECT_EQ(p.key, KeySlot::SettingsColumn) << id;
        }
        switch (p.key) {
            case KeySlot::SettingsColumn: {
                // The item name is the table name, a dot and the column: for the column groqApiKey
                // it is "settings.groqApiKey". Keys already stored are found by this name, so
                // changing the scheme would lose them.
                const std::string item = "settings." + std::string(p.key_column);
                EXPECT_EQ(summary_key_slot(id), item) << id;
                ASSERT_TRUE(SettingsRepository::save_api_key(db.pool(), secrets, id, "key-" + id)) << id;
                EXPECT_EQ(secrets.items.at(item), "key-" + id) << id;
                // One row is expected however many providers have been saved, because every save
                // updates the same row. Its key column has to stay NULL.
                EXPECT_EQ(db.query("SELECT \"" + std::string(p.key_column) + "\" FROM settings"),
                          (test::Rows{{"NULL"}}))
                    << id;
                EXPECT_EQ(SettingsRepository::get_api_key(db.pool(), secrets, id)->value_or("?"), "key-" + id)
                    << id;
                break;
            }
            case KeySlot::None:
                EXPECT_EQ(summary_key_slot(id), std::nullopt) << id;
                // None, not empty text, although a settings row exists: no slot at all is told
                // apart from a slot without a key.
                EXPECT_FALSE(SettingsRepository::get_api_key(db.pool(), secrets, id)->has_value()) << id;
                break;
            case KeySlot::CustomRecord:
                // The slot can be looked up like the others, but the save has to go through the
                // custom record.
                EXPECT_EQ(summary_key_slot(id), std::string(CUSTOM_OPENAI_KEY_SLOT)) << id;
                EXPECT_FALSE(SettingsRepository::save_api_key(db.pool(), secrets, id, "k")) << id;
                break;
        }
    }
    // Each transcription key has a column of its own table.
    for (const auto& k : llm_providers::TRANSCRIPT_KEYS) {
        const std::string provider(k.provider);
        // The save has to succeed for each entry, also for one without a column, where the checks
        // below expect that nothing can be read back.
        ASSERT_TRUE(
            SettingsRepository::save_transcript_api_key(db.pool(), secrets, provider, "t-" + provider));
        if (k.column.empty()) {
            EXPECT_EQ(transcript_key_slot(provider), std::nullopt) << provider;
            EXPECT_FALSE(
                SettingsRepository::get_transcript_api_key(db.pool(), secrets, provider)->has_value());
            continue;
        }
        // The prefix is the other table's name, which keeps a provider found in both tables at two
        // separate items.
        EXPECT_EQ(transcript_key_slot(provider), "transcript_settings." + std::string(k.column)) << provider;
        EXPECT_EQ(SettingsRepository::get_transcript_api_key(db.pool(), secrets, provider)->value_or("?"),
                  "t-" + provider);
    }
}

// Follows a key written straight into the column through two states of the store. With the store
// down it is read in place; with the store up the first read also moves it.
TEST_F(Settings, LegacyColumnKeysAreReadThenMovedIntoTheSecretStore) {
    db.exec(
        "UPDATE settings SET openaiApiKey = 'sk-legacy'; UPDATE transcript_settings SET whisperApiKey = "
        "'w-legacy'");
    secrets.available = false;  // not moved while the store is down; still read
    EXPECT_EQ(SettingsRepository::get_api_key(db.pool(), secrets, "openai")->value_or("?"), "sk-legacy");
    // The column has to keep the key while the store is down, as it is then the sole copy.
    EXPECT_EQ(db.scalar("SELECT openaiApiKey FROM settings"), "sk-legacy");

    secrets.available = true;
    // This read does the move: it returns the key, puts it into the store and sets the column to
    // NULL, as the next two checks show.
    EXPECT_EQ(SettingsRepository::get_api_key(db.pool(), secrets, "openai")->value_or("?"), "sk-legacy");
    EXPECT_EQ(db.scalar("SELECT openaiApiKey FROM settings"), "NULL");
    EXPECT_EQ(secrets.items.at("settings.openaiApiKey"), "sk-legacy");
    // The column is NULL by now, so this second read can get the key from the store alone.
    EXPECT_EQ(SettingsRepository::get_api_key(db.pool(), secrets, "openai")->value_or("?"), "sk-legacy");
    // The id and the column differ here: "localWhisper" has its key in whisperApiKey.
    EXPECT_EQ(SettingsRepository::get_transcript_api_key(db.pool(), secrets, "localWhisper")->value_or("?"),
              "w-legacy");
    EXPECT_EQ(db.scalar("SELECT whisperApiKey FROM transcript_settings"), "NULL");
}

// A save must fail rather than fall back to the plain column when the store is down. The tables
// are emptied first, so that a row created before the failure would be counted.
TEST_F(Settings, WithoutASecretStoreSavingAKeyFailsAndStoresNothing) {
    empty_tables();
    secrets.available = false;
    auto r = SettingsRepository::save_api_key(db.pool(), secrets, "openai", "sk-secret");
    ASSERT_FALSE(r);
    // The message must name the secret store but not repeat the key, since error text can end up
    // on screen or in a log.
    EXPECT_EQ(r.error().to_string().find("sk-secret"), std::string::npos);
    EXPECT_NE(r.error().to_string().find("secret store"), std::string::npos) << r.error().to_string();
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM settings"), "0");
    EXPECT_FALSE(SettingsRepository::save_transcript_api_key(db.pool(), secrets, "deepgram", "dg"));
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM transcript_settings"), "0");
    // The values follow the order of the fields: endpoint, apiKey, model, maxTokens, temperature,
    // topP. The key "ck" is what makes this save need the store.
    CustomOpenAIConfig c{"https://llm.example/v1", "ck", "m", std::nullopt, std::nullopt, std::nullopt};
    EXPECT_FALSE(SettingsRepository::save_custom_openai_config(db.pool(), secrets, c));
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM settings"), "0");
}

// Takes the custom record through its states: saved with the key in the store, an older record
// with the key inside the JSON, text that is not JSON, and NULL.
TEST_F(Settings, CustomEndpointKeepsItsKeyOutOfTheRow) {
    CustomOpenAIConfig c{"https://llm.example/v1", "ck-1", "my-model", 512, 0.7f, std::nullopt};
    ASSERT_TRUE(SettingsRepository::save_custom_openai_config(db.pool(), secrets, c));
    // Provider and model are still those of SetUp, so saving the endpoint does not select it. In
    // the JSON the key is written as null, and 0.7f has to come out as 0.7, not as the longer
    // digits of the float widened to a double.
    EXPECT_EQ(
        db.query("SELECT provider, model, customOpenAIConfig FROM settings"),
        (test::Rows{
            {"openai", "gpt",
             R"({"endpoint":"https://llm.example/v1","apiKey":null,"model":"my-model","maxTokens":512,"temperature":0.7,"topP":null})"}}));
    auto got = SettingsRepository::get_custom_openai_config(db.pool(), secrets);
    ASSERT_TRUE(got && *got);
    // The row holds null here, so the key was put back into the record from the store while
    // reading.
    EXPECT_EQ((*got)->apiKey.value_or("?"), "ck-1");
    EXPECT_EQ((*got)->maxTokens.value_or(0), 512u);
    EXPECT_EQ(SettingsRepository::get_api_key(db.pool(), secrets, "custom-openai")->value_or("?"), "ck-1");

    // A key an earlier release kept in the JSON is read, then moved into the secret store.
    secrets.items.clear();
    // The store was emptied first, which leaves the JSON as the one source of the key. This text
    // also lacks the optional values, and reading it must still work.
    db.exec(R"(UPDATE settings SET customOpenAIConfig = '{"endpoint":"e","apiKey":"old-key","model":"m"}')");
    EXPECT_EQ(SettingsRepository::get_api_key(db.pool(), secrets, "custom-openai")->value_or("?"), "old-key");
    EXPECT_EQ(secrets.items.at(CUSTOM_OPENAI_KEY_SLOT), "old-key");
    EXPECT_EQ(db.scalar("SELECT customOpenAIConfig FROM settings").find("old-key"), std::string::npos);

    // Empty text is a broken record and gives an error, whereas NULL further down means that no
    // endpoint is configured.
    db.exec("UPDATE settings SET customOpenAIConfig = ''");
    auto bad = SettingsRepository::get_custom_openai_config(db.pool(), secrets);
    ASSERT_FALSE(bad);
    // rfind() with position 0 matches only at the start, so this checks the prefix and leaves the
    // parser's own wording after it open.
    EXPECT_EQ(bad.error().to_string().rfind(
                  "encountered unexpected or invalid data: Invalid JSON in customOpenAIConfig: ", 0),
              0u);
    // Here the result itself is false, meaning an error: a broken record must not pass for a
    // missing key.
    EXPECT_FALSE(SettingsRepository::get_api_key(db.pool(), secrets, "custom-openai"));
    db.exec("UPDATE settings SET customOpenAIConfig = NULL");
    EXPECT_FALSE(SettingsRepository::get_custom_openai_config(db.pool(), secrets)->has_value());
}

TEST_F(Settings, ModelAndTranscriptConfiguration) {
    // Sets an endpoint so that the save below has something to clear: passing nullopt writes NULL
    // over the old value rather than keeping it.
    db.exec("UPDATE settings SET ollamaEndpoint = 'http://127.0.0.1:11434'");
    ASSERT_TRUE(
        SettingsRepository::save_model_config(db.pool(), "ollama", "llama3", "large-v3", std::nullopt));
    auto s = SettingsRepository::get_model_config(db.pool());
    ASSERT_TRUE(s && *s);
    EXPECT_EQ((*s)->provider, "ollama");
    EXPECT_FALSE((*s)->ollamaEndpoint);

    empty_tables();
    EXPECT_FALSE(SettingsRepository::get_transcript_config(db.pool())->has_value());
    ASSERT_TRUE(SettingsRepository::save_transcript_config(db.pool(), "deepgram", "nova-2"));
    // Runs after the configuration was saved, and must leave its provider and model as they are;
    // the checks below read them back.
    ASSERT_TRUE(SettingsRepository::save_transcript_api_key(db.pool(), secrets, "deepgram", "dg-1"));
    auto t = SettingsRepository::get_transcript_config(db.pool());
    ASSERT_TRUE(t && *t) << (t ? "none" : t.error().to_string());
    EXPECT_EQ((*t)->provider, "deepgram");
    EXPECT_EQ((*t)->model, "nova-2");
    EXPECT_FALSE((*t)->deepgramApiKey) << "the key belongs in the secret store";
    EXPECT_EQ(SettingsRepository::get_transcript_api_key(db.pool(), secrets, "deepgram")->value_or("?"),
              "dg-1");
    // Parakeet needs no key: saving one succeeds and stores nothing.
    const auto items = secrets.items;
    ASSERT_TRUE(SettingsRepository::save_transcript_api_key(db.pool(), secrets, "parakeet", "pk-1"));
    // Compares the whole store with the copy taken before, so an item under any name would be
    // noticed.
    EXPECT_EQ(secrets.items, items);
}

// Checks the JSON form without a database. The round trip compares text, so it also fixes the
// order of the fields and the way numbers are written; 0.5 and 0.25 are exact as floats.
TEST(CustomOpenAIConfigForm, StoredTextReadsBackAndBadTextIsRefusedByName) {
    const std::string full =
        R"({"endpoint":"https://llm.example/v1","apiKey":"k","model":"m","maxTokens":64,"temperature":0.5,"topP":0.25})";
    auto back = custom_openai_config_from_json(*json::parse_strict(full));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(json::dump(to_json(*back)), full);

    // One text with the exact message expected for it, or nullptr where it has to be accepted. The
    // messages name the missing field, or the wrong value and the expected type.
    struct Case {
        const char* text;
        const char* error;  // nullptr: read
    } cases[] = {
        {R"({"endpoint":"e","model":"m"})", nullptr},  // the optional values may be missing
        {R"({"endpoint":"e","model":"m","extra":true})", nullptr},
        {R"({"model":"m"})", "missing field `endpoint`"},
        {R"({"endpoint":"e"})", "missing field `model`"},
        {R"({"endpoint":"e","model":"m","maxTokens":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"endpoint":"e","model":"m","topP":"high"})", "invalid type: string \"high\", expected f32"},
        {R"(["e",null,"m"])", "invalid type: sequence, expected struct CustomOpenAIConfig"},
    };
    for (const auto& c : cases) {
        auto r = custom_openai_config_from_json(*json::parse_strict(c.text));
        if (c.error)
            EXPECT_EQ(r ? std::string("read") : r.error(), c.error) << c.text;
        else
            EXPECT_TRUE(r) << c.text << ": " << r.error();
    }
}

}  // namespace
}  // namespace qv::database
