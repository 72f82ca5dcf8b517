// The custom endpoint's settings commands through the real dispatcher over a migrated SQLite file
// with an in-memory secret store, and its connection test against a scripted fake endpoint.
#include "api/custom_openai_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "api/command_call.hpp"
#include "database/manager.hpp"
#include "database/repositories/setting.hpp"
#include "fakes/ai_provider_server.hpp"
#include "summary/http_policy.hpp"
#include "support/db_rows.hpp"
#include "support/memory_secret_store.hpp"
#include "support/test_env.hpp"
#include "util/key_mask.hpp"
#include "util/log.hpp"

namespace {

using qv::Json;
using qv::fakes::AiProviderServer;
using qv::fakes::Reply;

// Drives the custom endpoint's save, get and test commands by name through a command table and
// compares what they answer. Each test gets its own app, database and in-memory secret store, with
// the settings table emptied first, so what a save leaves behind can be read from the rows and
// from the store's items. The connection tests add a scripted HTTP fake to that fixture: a test
// scripts the reply for a path, calls the command, then reads back the requests the fake recorded.
// The texts below are compared whole, so a reworded message in the commands needs the same change
// here.
const std::string SAVED = R"({"message":"Custom OpenAI configuration saved successfully","status":"success"})";
const std::string REFUSED = qv::summary::ENDPOINT_REFUSED;
const std::string TEMPERATURE = "Temperature must be between 0.0 and 2.0";
const std::string TOP_P = "Top P must be between 0.0 and 1.0";
const std::string MAX_TOKENS = "Max tokens must be at least 1";
const std::string SUCCESS =
    R"({"http_status":200,"message":"Connection successful and response validated","status":"success"})";
const std::string INVALID_JSON =
    "Endpoint is reachable but returned invalid JSON. Response content is omitted for privacy.";
const std::string NOT_COMPATIBLE =
    "Endpoint is reachable but doesn't appear to be OpenAI-compatible. Response is missing 'choices' array "
    "or 'message.content' / 'message.reasoning_content' field.";
const std::string REDIRECTED =
    "The AI endpoint returned a redirect. No redirected request was sent. Configure the final endpoint "
    "directly.";
const std::string NO_CONNECTION =
    "Could not connect to endpoint. Please verify the URL is correct and the server is running.";
// Compared as text with the body that was sent, so a different key order or an added space fails
// the test. The model "m" is the default that ConnectionTest::test sends.
const std::string EXPECTED_BODY = R"({"max_tokens":5,"messages":[{"content":"Hi","role":"user"}],"model":"m"})";

// The extra fields are written last and replace a field of the same name. For example, {"apiKey",
// "k"} in extra overrides the null set here; without it the key goes out as an explicit null and
// is not left out.
Json save_args(Json endpoint, Json model, Json extra = Json::object()) {
    Json j = {{"endpoint", std::move(endpoint)}, {"apiKey", nullptr}, {"model", std::move(model)}};
    for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = it.value();
    return j;
}

Reply json_reply(const Json& body) { return Reply{200, body.dump(), "application/json", {}, {}, 0, {}}; }

// A file that cannot be opened gives an empty text, so a test that reads it must also look for
// something it expects to find.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct CustomOpenAI : ::testing::Test {
    void SetUp() override {
        app = qv::test::headless_app();
        // A fatal failure in SetUp makes GoogleTest skip the test body, which is why the tests use
        // app and the database without checking them again.
        ASSERT_TRUE(app);
        auto m = qv::database::DatabaseManager::open_in(qv::test::make_temp_dir("db"));
        ASSERT_TRUE(m) << m.error().to_string();
        app->manage(std::make_shared<qv::state::AppState>(std::move(*m)));
        // The commands get the same store object the fixture holds, so a test can look into its
        // items or make it unavailable after registration.
        qv::api::register_custom_openai_commands(table, secrets);
        // Clears any row the migrations may have put there. The tests that expect an empty table,
        // or a row created by the first save, depend on it.
        exec("DELETE FROM settings");
    }

    qv::test::CommandAnswer call(const std::string& name, Json payload) {
        return qv::test::call_command(table, *app, name, std::move(payload));
    }

    // The ASSERT macros need a function returning void and leave only this helper. A failing
    // statement marks the test as failed, but the test body runs on.
    void exec(const std::string& sql) {
        auto conn = app->state<qv::state::AppState>()->db_manager.pool().acquire();
        ASSERT_TRUE(conn);
        auto r = conn->get().execute_script(sql);
        ASSERT_TRUE(r) << r.error().to_string();
    }
    // The settings rows as "provider|model|whisperModel|customOpenAIConfig".
    std::vector<std::string> settings_rows() {
        // Reads the table itself and not the get command's answer, so a key written into the JSON
        // column would show up here even though the command answers with a mask.
        return qv::test::db_rows(app->state<qv::state::AppState>()->db_manager.pool(),
                                 "SELECT provider, model, whisperModel, customOpenAIConfig FROM settings");
    }

    std::unique_ptr<qv::shell::App> app;
    qv::shell::CommandTable table;
    std::shared_ptr<qv::test::MemorySecretStore> secrets = std::make_shared<qv::test::MemorySecretStore>();
};

// The cases with several bad values fix the order of the checks: a missing endpoint comes before a
// blank model or a bad temperature, the form of the endpoint before the temperature, the
// temperature before top P, and top P before max tokens. Changing that order changes which message
// the user sees first.
TEST_F(CustomOpenAI, RefusedSavesAnswerTheFirstFailingCheckAndStoreNothing) {
    const std::string ok = "http://h:8080/v1";
    struct Case {
        Json args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {save_args("  ", ""), "Endpoint URL is required"},
        {save_args("", "m", {{"temperature", 9}}), "Endpoint URL is required"},
        {save_args(ok, "  "), "Model name is required"},
        {save_args("ftp://h", "m"), REFUSED},
        {save_args("http://user:pw@h", "m"), REFUSED},
        {save_args("http://h/?q=1", "m"), REFUSED},
        {save_args("http://h/#top", "m"), REFUSED},
        {save_args("http://h\\v1", "m"), REFUSED},
        {save_args("http://h/\x01", "m"), REFUSED},
        {save_args("ftp://h", "m", {{"temperature", 9}}), REFUSED},
        {save_args(ok, "m", {{"temperature", 2.01}}), TEMPERATURE},
        {save_args(ok, "m", {{"temperature", -0.1}}), TEMPERATURE},
        {save_args(ok, "m", {{"temperature", 2.01}, {"topP", 1.5}, {"maxTokens", 0}}), TEMPERATURE},
        {save_args(ok, "m", {{"topP", 1.5}, {"maxTokens", 0}}), TOP_P},
        {save_args(ok, "m", {{"topP", -0.5}}), TOP_P},
        {save_args(ok, "m", {{"maxTokens", -5}}), MAX_TOKENS},
        {save_args(ok, "m", {{"maxTokens", 0}}), MAX_TOKENS},
    };
    for (const auto& c : cases) {
        auto a = call("api_save_custom_openai_config", c.args);
        EXPECT_FALSE(a.ok) << c.args.dump();
        EXPECT_EQ(a.error(), c.error) << c.args.dump();
    }
    // Not whole numbers in the signed 32-bit range: refused by argument decoding.
    for (const Json& max_tokens : {Json(1.5), Json(2147483648LL), Json("5")}) {
        // 2147483648 is 2^31, one more than the largest signed 32-bit value. The text "5" is
        // refused too, so a number in quotes is not converted.
        auto a = call("api_save_custom_openai_config", save_args(ok, "m", {{"maxTokens", max_tokens}}));
        EXPECT_FALSE(a.ok);
        // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
        // The rest of the message is left open here and in the similar checks below.
        EXPECT_EQ(a.error().rfind("invalid args `maxTokens` for command `api_save_custom_openai_config`", 0), 0u)
            << a.error();
    }
    // Checked once after all the refusals: a single refused save that had written a row or a key
    // would still be visible here.
    EXPECT_TRUE(settings_rows().empty());
    EXPECT_TRUE(secrets->items.empty());
    // Without a settings row there is no configuration, and the command answers JSON null.
    EXPECT_EQ(call("api_get_custom_openai_config", Json::object()).text, "null");
}

TEST_F(CustomOpenAI, SaveStoresTrimmedCanonicalValuesAndCreatesTheSettingsRow) {
    auto saved = call("api_save_custom_openai_config",
                      save_args("  http://h:8080/v1/  ", " m1 ", {{"apiKey", "  "}, {"temperature", 0.7}}));
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(saved.text, SAVED);
    auto read = call("api_get_custom_openai_config", Json::object());
    ASSERT_TRUE(read.ok) << read.text;
    // Compared as text, which also fixes the order of the fields and that unset values appear as
    // null instead of being left out.
    EXPECT_EQ(read.text,
              R"({"endpoint":"http://h:8080/v1","apiKey":null,"model":"m1","maxTokens":null,"temperature":0.7,)"
              R"("topP":null})");
    ASSERT_EQ(settings_rows().size(), 1u);
    // With no row to update, the save creates one with the provider "custom-openai", the model
    // just saved and the whisper model "large-v3". The prefix ends before the JSON column, which
    // is not compared here.
    EXPECT_EQ(settings_rows()[0].rfind("custom-openai|m1|large-v3|", 0), 0u) << settings_rows()[0];
    EXPECT_TRUE(secrets->items.empty());

    // Saving again replaces only the stored configuration; the key goes to the secret store as it was typed.
    auto again = call("api_save_custom_openai_config",
                      save_args("https://api.example.com//", "m2",
                                {{"apiKey", " sk-1 "}, {"maxTokens", 1}, {"temperature", 2.0}, {"topP", 1.0}}));
    // This save uses accepted limit values, maxTokens 1, temperature 2.0 and top P 1.0, and an
    // endpoint ending in two slashes, both of which are gone when it is read back.
    ASSERT_TRUE(again.ok) << again.text;
    // The page is shown the mask; saving the mask back keeps the stored key.
    EXPECT_EQ(call("api_get_custom_openai_config", Json::object()).json(),
              (Json{{"endpoint", "https://api.example.com"},
                    {"apiKey", qv::keys::KEY_MASK},
                    {"model", "m2"},
                    {"maxTokens", 1},
                    {"temperature", 2.0},
                    {"topP", 1.0}}));
    ASSERT_TRUE(call("api_save_custom_openai_config",
                     save_args("https://api.example.com", "m2", {{"apiKey", qv::keys::KEY_MASK}}))
                    .ok);
    ASSERT_EQ(settings_rows().size(), 1u);
    // The model column still says m1 although m2 was saved twice: once the row exists, a save
    // changes the configuration column and leaves the provider and model columns alone.
    EXPECT_EQ(settings_rows()[0].rfind("custom-openai|m1|large-v3|", 0), 0u);
    EXPECT_EQ(settings_rows()[0].find("sk-1"), std::string::npos) << "the key must not sit in the row";
    // The blanks around the key are still there, unlike those around the endpoint and model, and
    // saving the mask has not put the mask text in the key's place.
    EXPECT_EQ(secrets->items.at(qv::database::repositories::setting::CUSTOM_OPENAI_KEY_SLOT), " sk-1 ");
}

TEST_F(CustomOpenAI, SaveOnAnExistingRowKeepsItsProviderAndModel) {
    exec("INSERT INTO settings (id, provider, model, whisperModel) VALUES ('1', 'openai', 'gpt', 'small')");
    ASSERT_TRUE(call("api_save_custom_openai_config", save_args("http://h", "m")).ok);
    ASSERT_EQ(settings_rows().size(), 1u);
    // The opening brace after the last bar shows that the configuration was written into the
    // existing row while the three columns before it kept their values.
    EXPECT_EQ(settings_rows()[0].rfind("openai|gpt|small|{", 0), 0u) << settings_rows()[0];
}

TEST_F(CustomOpenAI, StorageFailuresCarryTheStoreText) {
    // Writes the broken JSON straight into the table, since the save command would not produce it.
    // Reading it must give an error and not null, which would look like "nothing configured".
    exec("INSERT INTO settings (id, provider, model, whisperModel, customOpenAIConfig) "
         "VALUES ('1', 'openai', 'gpt', 'small', '{not json')");
    auto read = call("api_get_custom_openai_config", Json::object());
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.error().rfind("Failed to get custom OpenAI configuration: encountered unexpected or invalid "
                                 "data: Invalid JSON in customOpenAIConfig: ",
                                 0),
              0u)
        << read.error();

    exec("DELETE FROM settings");
    // The row was removed just before, so an empty table at the end proves that a key which could
    // not be stored leaves no configuration behind either.
    secrets->available = false;
    auto saved = call("api_save_custom_openai_config", save_args("http://h", "m", {{"apiKey", "sk-9"}}));
    EXPECT_FALSE(saved.ok);
    EXPECT_EQ(saved.error().rfind("Failed to save custom OpenAI configuration: ", 0), 0u) << saved.error();
    // The error text reaches the page, so it must not repeat the key that was being saved.
    EXPECT_EQ(saved.error().find("sk-9"), std::string::npos);
    EXPECT_TRUE(settings_rows().empty());
}

// The connection test against the fake, on the path a "/v1" endpoint gives.
struct ConnectionTest : CustomOpenAI {
    // The key is a Json value so that a test can pass a string, a blank string or null, as the
    // page may send them.
    qv::test::CommandAnswer test(const std::string& endpoint, Json key, const std::string& model = "m") {
        return call("api_test_custom_openai_connection", {{"endpoint", endpoint}, {"apiKey", key}, {"model", model}});
    }
    // A fixture object is built anew for each test, so the list of recorded requests starts empty
    // and whole counts can be compared.
    AiProviderServer fake;
    const std::string chat_path = "/v1/chat/completions";
};

// Nothing is scripted here, so the fake's default answer has to pass the check of the response as
// well.
TEST_F(ConnectionTest, PostsTheSortedCompactBodyWithABearerHeaderOnlyForAUsableKey) {
    auto a = test(fake.base_url() + "/v1", "k");
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, SUCCESS);
    // An endpoint ending in "//" still gives one "/" before the route; a blank key sends no header.
    auto b = test(fake.base_url() + "/v1//", "   ");
    EXPECT_TRUE(b.ok) << b.text;
    auto c = test(fake.base_url() + "/v1", nullptr);
    EXPECT_TRUE(c.ok) << c.text;

    auto sent = fake.requests();
    // Three calls must give exactly three requests. A retry or an extra probe would show up as a
    // larger count.
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& r : sent) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, chat_path);
        EXPECT_EQ(r.body, EXPECTED_BODY);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer k");
    EXPECT_FALSE(sent[1].header("Authorization"));
    EXPECT_FALSE(sent[2].header("Authorization"));
}

// The mask stands for the stored key on the origin it was stored for (any path there), and for
// nothing elsewhere: another scheme, host or port gets no request at all.
TEST_F(ConnectionTest, TheMaskSendsTheStoredKeyOnlyToItsOrigin) {
    const std::string base = fake.base_url();  // http://127.0.0.1:<port>
    const std::string port = base.substr(base.rfind(':') + 1);
    ASSERT_TRUE(
        call("api_save_custom_openai_config", save_args(base + "/v1", "m", {{"apiKey", "stored-k"}})).ok);
    // Another path on the same origin also needs a good answer, or the case with "/other/v1" could
    // not succeed.
    fake.script("/other/v1/chat/completions", {AiProviderServer::chat("ok")});
    struct Case {
        std::string endpoint;
        bool gets_key;
    };
    const std::vector<Case> cases = {
        {base + "/v1", true},
        {base + "/v1/", true},
        {"  " + base + "/v1  ", true},
        {base + "/other/v1", true},
        {"HTTP://127.0.0.1:" + port + "/v1", true},
        {"http://localhost:" + port + "/v1", false},
        {"https://127.0.0.1:" + port + "/v1", false},
        {"http://127.0.0.1:1/v1", false},
        {"http://127.0.0.1/v1", false},
    };
    for (const auto& c : cases) {
        // The fake keeps every request of the test, so each case is measured against the count
        // just before it.
        const std::size_t before = fake.requests().size();
        auto a = test(c.endpoint, qv::keys::KEY_MASK);
        auto sent = fake.requests();
        if (c.gets_key) {
            EXPECT_TRUE(a.ok) << c.endpoint << ": " << a.text;
            ASSERT_EQ(sent.size(), before + 1) << c.endpoint;
            EXPECT_EQ(sent.back().header("Authorization"), "Bearer stored-k") << c.endpoint;
        } else {
            EXPECT_FALSE(a.ok) << c.endpoint;
            EXPECT_EQ(a.error(), qv::keys::KEY_FOR_OTHER_ENDPOINT) << c.endpoint;
            // The localhost case makes this count meaningful: that address reaches the same fake,
            // as the typed key below shows, so a request sent by mistake would be recorded.
            EXPECT_EQ(sent.size(), before) << c.endpoint;
        }
    }
    // A key typed for another endpoint goes there; a refused endpoint is refused before the mask.
    ASSERT_TRUE(
        test("http://localhost:" + fake.base_url().substr(fake.base_url().rfind(':') + 1) + "/v1", "typed")
            .ok);
    EXPECT_EQ(fake.requests().back().header("Authorization"), "Bearer typed");
    EXPECT_EQ(test("http://user:pw@127.0.0.1:1/v1", qv::keys::KEY_MASK).error(), REFUSED);
}

// Saving the mask keeps the key only while the endpoint keeps its origin; a save without a key
// leaves none behind, so the next endpoint never gets the last one's key.
TEST_F(CustomOpenAI, AKeyStaysOnlyWithTheOriginItWasSavedFor) {
    const auto slot = qv::database::repositories::setting::CUSTOM_OPENAI_KEY_SLOT;
    ASSERT_TRUE(
        call("api_save_custom_openai_config", save_args("http://a:8080/v1", "m", {{"apiKey", "sk-a"}})).ok);
    // Host names are compared without regard to case, so "A" is still "a", and a new path stays
    // within the origin. The key is therefore kept, while the stored endpoint moves to "/v2".
    ASSERT_TRUE(call("api_save_custom_openai_config",
                     save_args("http://A:8080/v2", "m", {{"apiKey", qv::keys::KEY_MASK}}))
                    .ok);
    EXPECT_EQ(secrets->items.at(slot), "sk-a");
    for (const char* elsewhere :
         {"http://b:8080/v1", "http://a:8081/v1", "https://a:8080/v1", "http://a/v1"}) {
        auto refused = call("api_save_custom_openai_config",
                            save_args(elsewhere, "m2", {{"apiKey", qv::keys::KEY_MASK}}));
        EXPECT_FALSE(refused.ok) << elsewhere;
        EXPECT_EQ(refused.error(), qv::keys::KEY_FOR_OTHER_ENDPOINT) << elsewhere;
    }
    // The refused saves carried the model "m2", so reading "m" and the "/v2" endpoint shows that
    // none of them changed the configuration.
    auto kept = call("api_get_custom_openai_config", Json::object()).json();
    EXPECT_EQ(kept["endpoint"], "http://a:8080/v2");
    EXPECT_EQ(kept["model"], "m");
    EXPECT_EQ(secrets->items.at(slot), "sk-a");

    ASSERT_TRUE(
        call("api_save_custom_openai_config", save_args("http://b:8080/v1", "m", {{"apiKey", nullptr}})).ok);
    EXPECT_EQ(secrets->items.count(slot), 0u);
    EXPECT_EQ(call("api_get_custom_openai_config", Json::object()).json()["apiKey"], nullptr);
    // With nothing stored, the mask stands for no key.
    ASSERT_TRUE(
        call("api_save_custom_openai_config", save_args("http://c/v1", "m", {{"apiKey", qv::keys::KEY_MASK}}))
            .ok);
    // The save succeeds although the origin is new, because there is no key to protect. The mask
    // text itself must not be stored as if it were a key.
    EXPECT_EQ(secrets->items.count(slot), 0u);

    // A row that cannot be written leaves the stored key as it was.
    ASSERT_TRUE(
        call("api_save_custom_openai_config", save_args("http://c/v1", "m", {{"apiKey", "sk-c"}})).ok);
    // A settings row exists by now, so a save has to update it, and the trigger aborts that
    // update. This makes the row fail while the secret store still works.
    exec("CREATE TRIGGER refuse BEFORE UPDATE ON settings BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_FALSE(
        call("api_save_custom_openai_config", save_args("http://d/v1", "m", {{"apiKey", nullptr}})).ok);
    // The failed save asked for the key to be removed, and the one after it for the key to be
    // replaced. In both cases the old endpoint is still configured, so its key must still be
    // there.
    EXPECT_EQ(secrets->items.at(slot), "sk-c");
    EXPECT_FALSE(
        call("api_save_custom_openai_config", save_args("http://d/v1", "m", {{"apiKey", "sk-d"}})).ok);
    EXPECT_EQ(secrets->items.at(slot), "sk-c");
}

TEST_F(ConnectionTest, JudgesTheAnswer) {
    // The innermost pair becomes an object and the braces around it an array, giving choices with
    // one entry. A content of null passes, so the check asks for the field and not for a text in
    // it.
    const Json message_null = {{"choices", {{{"message", {{"role", "assistant"}, {"content", nullptr}}}}}}};
    const Json reasoning_only = {{"choices", {{{"message", {{"reasoning_content", ""}}}}}}};
    const Json no_choices = {{"choices", Json::array()}};
    const Json empty_message = {{"choices", {{{"message", Json::object()}}}}};
    // One level of braces fewer than above makes choices an object with a message in it instead of
    // an array.
    const Json choices_not_array = {{"choices", {{"message", {{"content", "x"}}}}}};
    // The content alone is 1,048,586 characters, 10 over 1 MiB. The answer is well formed, yet the
    // test expects it to be reported as invalid JSON.
    Reply huge = AiProviderServer::chat(std::string(1024 * 1024 + 10, 'x'));
    Reply plain{200, "hello", "text/plain", {}, {}, 0, {}};
    // The body holds a marker, and the whole error is compared, so none of the body can appear in
    // the message.
    Reply failing{500, R"({"error":"secret-body"})", "application/json", {}, {}, 0, {}};
    const std::string http_500 =
        "AI endpoint returned HTTP 500. Check provider configuration and availability; response content is "
        "omitted for privacy.";
    struct Case {
        const char* what;
        Reply reply;
        std::string error;  // empty: success
    };
    const std::vector<Case> cases = {
        {"content null", json_reply(message_null), ""},
        {"only reasoning_content", json_reply(reasoning_only), ""},
        {"empty choices", json_reply(no_choices), NOT_COMPATIBLE},
        {"message without content", json_reply(empty_message), NOT_COMPATIBLE},
        {"choices not an array", json_reply(choices_not_array), NOT_COMPATIBLE},
        {"a JSON array", json_reply(Json::array({1})), NOT_COMPATIBLE},
        {"plain text", plain, INVALID_JSON},
        {"a valid answer over 1 MiB", huge, INVALID_JSON},
        {"500", failing, http_500},
    };
    for (const auto& c : cases) {
        // All cases share one path, so each round scripts its own reply before the call.
        fake.script(chat_path, {c.reply});
        auto a = test(fake.base_url() + "/v1", "k");
        if (c.error.empty()) {
            EXPECT_TRUE(a.ok) << c.what << ": " << a.text;
            EXPECT_EQ(a.text, SUCCESS) << c.what;
        } else {
            EXPECT_FALSE(a.ok) << c.what;
            EXPECT_EQ(a.error(), c.error) << c.what;
        }
    }
}

TEST_F(ConnectionTest, ARedirectIsJudgedAndNotFollowed) {
    fake.script(chat_path, {AiProviderServer::redirect(301, fake.base_url() + "/moved/chat/completions")});
    // The target would give a valid answer. If the redirect were followed, the command would
    // succeed and the checks below would fail.
    fake.script("/moved/chat/completions", {AiProviderServer::chat("followed")});
    auto a = test(fake.base_url() + "/v1", "k");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error(), REDIRECTED);
    EXPECT_EQ(fake.requests_to("/moved/chat/completions").size(), 0u);
    EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(ConnectionTest, SendingFailuresHaveTheirOwnTexts) {
    std::string closed;
    {
        AiProviderServer gone;
        // Only the address is kept. The server ends with this block, so nothing is left listening
        // there when the command tries to connect.
        closed = gone.base_url();
    }
    auto a = test(closed + "/v1", "k");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error(), NO_CONNECTION);

    // An endpoint that takes the request and never answers, with a short limit in place of 30 s.
    Reply silent = AiProviderServer::chat("late");
    // Far longer than the 200 ms limit below, so it is the limit that ends the wait and not a late
    // answer.
    silent.delay = std::chrono::minutes(5);
    fake.script(chat_path, {silent});
    // Calls the function directly, because the limit is a parameter of the function and the
    // payload the other tests send has no field for it.
    auto timed_out = qv::api::api_test_custom_openai_connection(fake.base_url() + "/v1", std::string("k"), "m",
                                                                std::chrono::milliseconds(200));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), "Connection timed out. Please check the endpoint URL.");
    fake.release();

    // A refused endpoint sends nothing.
    const std::size_t before = fake.requests().size();
    auto refused = test("http://user:pw@127.0.0.1:1/v1", "k");
    EXPECT_EQ(refused.error(), REFUSED);
    EXPECT_EQ(fake.requests().size(), before);
}

TEST_F(ConnectionTest, LogsCarryAtMostTheStatusCode) {
    const auto& setup = qv::log::install();
    // Without a log file there is nothing to read back, so the test is skipped and not counted as
    // passed.
    if (!setup.file) GTEST_SKIP() << "logging to a terminal";
    Reply failing{500, R"({"error":"body-marker"})", "application/json", {}, {}, 0, {}};
    fake.script(chat_path, {failing});
    auto a = test(fake.base_url() + "/v1", "sk-key-marker");
    EXPECT_FALSE(a.ok);
    fake.script(chat_path, {Reply{200, "text-marker", "text/plain", {}, {}, 0, {}}});
    EXPECT_FALSE(test(fake.base_url() + "/v1", "sk-key-marker").ok);

    const std::string log = read_file(*setup.file);
    // These two lines must be found first. They prove that both failures were logged to this file;
    // without that, the missing markers below would prove nothing.
    EXPECT_NE(log.find("Custom OpenAI connection test failed with HTTP 500"), std::string::npos) << log;
    EXPECT_NE(log.find("Endpoint response was not valid JSON; content omitted"), std::string::npos);
    // Covers the key, both response bodies and the endpoint's host, each of which was part of the
    // two calls above.
    for (const char* secret : {"sk-key-marker", "body-marker", "text-marker", "127.0.0.1"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

}  // namespace
