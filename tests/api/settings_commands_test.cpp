// The model and transcription settings commands through the real dispatcher: the records the UI
// reads, the defaults, the endpoint policy, where keys go (the secret store, never a column, the
// database file or a log line), and the local LLM server's shutdown after each successful save.
#include "api/settings_commands.hpp"

#include <gtest/gtest.h>

#include "data_commands_fixture.hpp"
#include "database/repositories/setting.hpp"
#include "util/key_mask.hpp"
#include "util/log.hpp"

namespace {

using qv::Json;
using qv::database::repositories::setting::SettingsRepository;
using qv::test::DataCommands;

const std::string MODEL_SAVED = R"({"message":"Model configuration saved successfully","status":"success"})";
const std::string TRANSCRIPT_SAVED =
    R"({"message":"Transcript configuration saved successfully","status":"success"})";
const std::string POLICY =
    "AI endpoint must be an HTTP(S) URL without credentials, query strings, fragments or control characters.";
const std::string INVALID = "encountered unexpected or invalid data: Invalid provider: ";
const std::string MASK = qv::keys::KEY_MASK;

// The log file (warnings and errors; info lines go only to a terminal).
std::string log_text() {
    const auto& setup = qv::log::install();
    return setup.file ? qv::test::read_file(*setup.file) : std::string();
}

struct SettingsCommands : DataCommands {
    void SetUp() override {
        qv::log::install();
        DataCommands::SetUp();
    }
    Json save_model(const std::string& provider, const std::string& model, Json extra = Json::object()) {
        Json payload = {{"provider", provider}, {"model", model}, {"whisperModel", "large-v3"}};
        for (auto it = extra.begin(); it != extra.end(); ++it) payload[it.key()] = it.value();
        auto a = call("api_save_model_config", payload);
        return a.ok ? a.json() : Json{{"error", a.error()}};
    }
    std::string settings_row() { return rows("SELECT * FROM settings").at(0); }
    qv::database::Pool& pool() { return app->state<qv::state::AppState>()->db_manager.pool(); }
};

TEST_F(SettingsCommands, EmptyTablesReadAsNullTheEmptyKeyAndTheParakeetDefault) {
    EXPECT_EQ(call("api_get_model_config", Json::object()).text, "null");
    EXPECT_EQ(call("api_get_api_key", {{"provider", "openai"}}).text, R"("")");
    EXPECT_EQ(call("api_get_transcript_config", {{"authToken", "t"}}).text,
              R"({"provider":"parakeet","model":"parakeet-tdt-0.6b-v3-int8","apiKey":null})");
    EXPECT_EQ(count("transcript_settings"), "0") << "reading the default writes nothing";
}

TEST_F(SettingsCommands, SavedKeyAndCanonicalEndpointReadBackAndTheKeyStaysInTheSecretStore) {
    const std::string key = "sk-test-123";
    EXPECT_EQ(call("api_get_model_config", Json::object()).text, "null");
    auto saved = call("api_save_model_config", {{"provider", "openai"},
                                                {"model", "gpt-4o"},
                                                {"whisperModel", "large-v3"},
                                                {"apiKey", key},
                                                {"ollamaEndpoint", "http://localhost:11434/"}});
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(saved.text, MODEL_SAVED);
    EXPECT_EQ(sidecar_shutdowns, 1);
    // The page is shown the mask, never the key; saving the mask back keeps the stored key.
    EXPECT_EQ(call("api_get_model_config", Json::object()).json(),
              (Json{{"provider", "openai"},
                    {"model", "gpt-4o"},
                    {"whisperModel", "large-v3"},
                    {"apiKey", MASK},
                    {"ollamaEndpoint", "http://localhost:11434"}}));
    EXPECT_EQ(call("api_get_api_key", {{"provider", "openai"}}).json(), MASK);
    EXPECT_EQ(save_model("openai", "gpt-4o", {{"apiKey", MASK}}).dump(), MODEL_SAVED);
    EXPECT_EQ(secrets->items.at("settings.openaiApiKey"), key);
    EXPECT_EQ(sidecar_shutdowns, 2);

    // Neither a column, nor the database file and its write-ahead log, nor a log line holds it.
    EXPECT_EQ(settings_row().find(key), std::string::npos) << settings_row();
    for (const char* file : {"morquel_tavrine.sqlite", "morquel_tavrine.sqlite-wal"}) {
        const std::string bytes = qv::test::read_file(db_dir / file);
        EXPECT_EQ(bytes.find(key), std::string::npos) << file;
    }
    const std::string log = log_text();
    EXPECT_NE(log.find("No model config found in database"), std::string::npos) << "the log file is read";
    EXPECT_EQ(log.find(key), std::string::npos);

    // A refused endpoint changes nothing and leaves the local LLM server running.
    const std::string before = settings_row();
    for (const char* endpoint : {"http://user@host/", "http://host/?q=1", "http://host/#f", "ftp://host"}) {
        EXPECT_EQ(save_model("ollama", "llama3", {{"apiKey", "ol-1"}, {"ollamaEndpoint", endpoint}}),
                  (Json{{"error", POLICY}}))
            << endpoint;
    }
    EXPECT_EQ(settings_row(), before);
    EXPECT_EQ(secrets->items.count("settings.ollamaApiKey"), 0u);
    EXPECT_EQ(sidecar_shutdowns, 2);

    // White space only clears the stored endpoint; an unchanged save still shuts the server down.
    EXPECT_EQ(save_model("openai", "gpt-4o", {{"ollamaEndpoint", " \t "}}).dump(), MODEL_SAVED);
    EXPECT_EQ(call("api_get_model_config", Json::object()).json()["ollamaEndpoint"], nullptr);
    EXPECT_EQ(save_model("openai", "gpt-4o").dump(), MODEL_SAVED);
    EXPECT_EQ(sidecar_shutdowns, 4);
}

TEST_F(SettingsCommands, KeysAreSavedOnlyWhenGivenAndOnlyForProvidersWithASlot) {
    ASSERT_EQ(save_model("openai", "gpt-4o", {{"apiKey", "sk-1"}}).dump(), MODEL_SAVED);
    for (const Json& no_key : {Json{{"apiKey", ""}}, Json{{"apiKey", nullptr}}, Json::object()})
        EXPECT_EQ(save_model("openai", "gpt-4o-mini", no_key).dump(), MODEL_SAVED) << no_key;
    EXPECT_EQ(secrets->items.at("settings.openaiApiKey"), "sk-1");

    const auto items = secrets->items;
    EXPECT_EQ(save_model("builtin-ai", "qwen", {{"apiKey", "bi-1"}}).dump(), MODEL_SAVED);
    EXPECT_EQ(save_model("custom-openai", "local", {{"apiKey", "co-1"}}).dump(), MODEL_SAVED);
    EXPECT_EQ(secrets->items, items);
    EXPECT_EQ(call("api_get_model_config", Json::object()).json()["apiKey"], nullptr);
    EXPECT_EQ(sidecar_shutdowns, 6);

    // A key that cannot be stored saves nothing: a provider without a key slot, or any provider
    // while the secret service is missing. The provider in use stays, and nothing is shut down.
    EXPECT_EQ(save_model("Claude", "opus", {{"apiKey", "sk-claude-1"}}),
              (Json{{"error", INVALID + "Claude"}}));
    secrets->available = false;
    EXPECT_NE(save_model("openai", "gpt-4o", {{"apiKey", "sk-2"}})["error"].get<std::string>().find(
                  "could not be stored"),
              std::string::npos);
    secrets->available = true;
    EXPECT_EQ(sidecar_shutdowns, 6);
    EXPECT_EQ(rows("SELECT provider, model FROM settings"),
              (std::vector<std::string>{"custom-openai|local"}));
    EXPECT_EQ(secrets->items.at("settings.openaiApiKey"), "sk-1");
    // Without a key a provider outside the table is stored, and its row then fails the read.
    EXPECT_EQ(save_model("Claude", "opus").dump(), MODEL_SAVED);
    auto read = call("api_get_model_config", Json::object());
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.error(), INVALID + "Claude");

    const std::string log = log_text();
    EXPECT_NE(log.find("Failed to save API key: " + INVALID + "Claude"), std::string::npos) << log;
    EXPECT_EQ(log.find("sk-claude-1"), std::string::npos);
}

TEST_F(SettingsCommands, CustomEndpointKeyIsTheModelConfigsKey) {
    qv::database::repositories::setting::CustomOpenAIConfig custom;
    custom.endpoint = "http://127.0.0.1:8080/v1";
    custom.apiKey = "co-key";
    custom.model = "local";
    ASSERT_TRUE(SettingsRepository::save_custom_openai_config(pool(), *secrets, custom));
    EXPECT_EQ(call("api_get_model_config", Json::object()).json()["apiKey"], MASK);
    EXPECT_EQ(call("api_get_api_key", {{"provider", "custom-openai"}}).json(), MASK);

    exec("UPDATE settings SET customOpenAIConfig = '{'");
    for (const char* command : {"api_get_model_config", "api_get_api_key"}) {
        auto a = call(command, {{"provider", "custom-openai"}});
        EXPECT_FALSE(a.ok) << command;
        EXPECT_EQ(a.error().rfind(
                      "encountered unexpected or invalid data: Invalid JSON in customOpenAIConfig: ", 0),
                  0u)
            << a.error();
    }
}

TEST_F(SettingsCommands, TranscriptionKeysFollowTheirProviderTable) {
    auto saved = call("api_save_transcript_config",
                      {{"provider", "localWhisper"}, {"model", "large-v3"}, {"apiKey", "wk-1"}});
    EXPECT_EQ(saved.text, TRANSCRIPT_SAVED);
    EXPECT_EQ(call("api_get_transcript_config", Json::object()).json(),
              (Json{{"provider", "localWhisper"}, {"model", "large-v3"}, {"apiKey", MASK}}));
    EXPECT_EQ(call("api_save_transcript_config",
                   {{"provider", "localWhisper"}, {"model", "large-v3"}, {"apiKey", MASK}})
                  .text,
              TRANSCRIPT_SAVED);
    EXPECT_EQ(secrets->items.at("transcript_settings.whisperApiKey"), "wk-1");
    EXPECT_EQ(rows("SELECT whisperApiKey FROM transcript_settings"), (std::vector<std::string>{"NULL"}));
    EXPECT_EQ(sidecar_shutdowns, 0) << "the transcription save stops no server";

    // Parakeet needs no key: a given one is not stored, and reading gives the empty text.
    const auto items = secrets->items;
    EXPECT_EQ(call("api_save_transcript_config",
                   {{"provider", "parakeet"}, {"model", "parakeet-tdt-0.6b-v3-int8"}, {"apiKey", "pk-1"}})
                  .text,
              TRANSCRIPT_SAVED);
    EXPECT_EQ(secrets->items, items);

    struct Case {
        const char* provider;
        bool ok;
        std::string text;
    };
    const Case cases[] = {
        {"parakeet", true, R"("")"},           {"localWhisper", true, Json(MASK).dump()},
        {"deepgram", true, R"("")"},           {"Parakeet", false, INVALID + "Parakeet"},
        {"claude", false, INVALID + "claude"},
    };
    for (const auto& c : cases) {
        auto a = call("api_get_transcript_api_key", {{"provider", c.provider}});
        EXPECT_EQ(a.ok, c.ok) << c.provider;
        EXPECT_EQ(a.ok ? a.text : a.error(), c.text) << c.provider;
    }

    // A key that cannot be stored saves nothing: the provider in use stays.
    auto odd =
        call("api_save_transcript_config", {{"provider", "whisperX"}, {"model", "m"}, {"apiKey", "x"}});
    EXPECT_EQ(odd.error(), INVALID + "whisperX");
    secrets->available = false;
    EXPECT_NE(
        call("api_save_transcript_config", {{"provider", "deepgram"}, {"model", "nova"}, {"apiKey", "dg"}})
            .error()
            .find("could not be stored"),
        std::string::npos);
    secrets->available = true;
    EXPECT_EQ(call("api_get_transcript_config", Json::object()).json()["provider"], "parakeet");
    // Without a key a provider outside the table is accepted by the save, refused by the read.
    EXPECT_EQ(call("api_save_transcript_config", {{"provider", "whisperX"}, {"model", "m"}}).text,
              TRANSCRIPT_SAVED);
    EXPECT_EQ(call("api_get_transcript_config", Json::object()).error(), INVALID + "whisperX");
}

}  // namespace
