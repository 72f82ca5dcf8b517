// The onboarding record in its store file, its commands, and complete_onboarding's settings writes.
#include "app/onboarding.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "database/manager.hpp"
#include "support/test_env.hpp"
#include "util/json.hpp"

namespace app_lib::onboarding {
namespace {

namespace fs = std::filesystem;

// Each test gets a new fixture and with it an empty folder of its own. The lambda keeps a pointer
// to the fixture, so the opener must not outlive it, and dir stands before stores because members
// are initialised in that order and the lambda returns dir.
struct Onboarding : ::testing::Test {
    fs::path dir = qv::test::make_temp_dir("appdata");
    StoreOpener stores = store_collection_opener(std::make_shared<qv::shell::StoreCollection>(
        [this]() -> qv::expected<fs::path, std::string> { return dir; }));
    fs::path file() const { return dir / STORE_FILE; }
    // Parses the file on disk instead of asking the store, so a test sees what was really written.
    Json stored() const { return qv::json::parse_strict(qv::test::read_file(file())).value(); }
};

// Valid but with three oddities that the saving test checks one by one: an old time, an unknown
// key and no selected_summary_model.
const char* RECORD = R"({"version":"1.0","completed":false,"current_step":2,
    "model_status":{"parakeet":"downloaded","summary":"not_downloaded"},
    "last_updated":"2000-01-01T00:00:00+00:00","extra":"ignored"})";

TEST_F(Onboarding, FreshInstallReadsDefaultsAndReportsNothingStored) {
    // The two readers differ on an empty store: this one answers JSON null, while
    // load_onboarding_status fills in the defaults, with step 1.
    EXPECT_EQ(get_onboarding_status(stores)->dump(), "null");
    auto s = load_onboarding_status(stores);
    EXPECT_FALSE(s.completed);
    EXPECT_EQ(s.current_step, 1);
    EXPECT_FALSE(fs::exists(file())) << "loading never writes";
}

TEST_F(Onboarding, SavingStampsTheTimeAndOmitsAnAbsentModel) {
    // The reader accepts the unknown key and drops it, so it cannot reach the file again.
    auto record = qv::json::read_as<OnboardingStatus>(qv::json::parse_strict(RECORD).value());
    ASSERT_TRUE(record) << record.error();
    ASSERT_TRUE(save_onboarding_status_cmd(stores, *record));

    const Json s = stored();
    ASSERT_TRUE(s.contains("status"));
    EXPECT_EQ(s.size(), 1u);
    const Json& st = s["status"];
    // The caller's last_updated is not kept: saving puts its own time in its place.
    EXPECT_NE(st["last_updated"], "2000-01-01T00:00:00+00:00");
    // The fraction may be missing or have three or six digits, and the zone must be written
    // +00:00: a time ending in .123+00:00 matches, one ending in .12+00:00 or Z does not.
    EXPECT_TRUE(std::regex_match(st["last_updated"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6})?\+00:00)")));
    // An absent model leaves its key out altogether; a null value would fail here too.
    EXPECT_FALSE(st["model_status"].contains("selected_summary_model"));
    EXPECT_EQ(st.dump().find("extra"), std::string::npos);
    // Indented by two spaces.
    EXPECT_NE(qv::test::read_file(file()).find("\n  \"status\": {"), std::string::npos);

    auto got = get_onboarding_status(stores);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["current_step"], 2);
    EXPECT_EQ((*got)["model_status"]["parakeet"], "downloaded");
    EXPECT_FALSE((*got)["model_status"].contains("selected_summary_model"));

    ASSERT_TRUE(reset_onboarding_status_cmd(stores));
    EXPECT_EQ(get_onboarding_status(stores)->dump(), "null");
}

TEST_F(Onboarding, AStoredValueOfTheWrongShapeReadsAsDefaultsAndStaysUntouched) {
    // Only completed has the wrong type, a string for a boolean. The other fields are readable yet
    // are not salvaged: step 2 reads back as 1 and the downloaded summary as not_downloaded.
    const std::string bad = R"({"status":{"version":"1.0","completed":"yes","current_step":2,
        "model_status":{"parakeet":"downloaded","summary":"downloaded"},"last_updated":"x"}})";
    qv::test::write_file(file(), bad);
    auto got = get_onboarding_status(stores);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["current_step"], 1);
    EXPECT_EQ((*got)["completed"], false);
    EXPECT_EQ((*got)["model_status"]["summary"], "not_downloaded");
    EXPECT_EQ(qv::test::read_file(file()), bad);

    // Records the reader refuses.
    for (
        const char* text :
        {R"({"version":"1.0","completed":false,"current_step":256,"model_status":{"parakeet":"a","summary":"b"},"last_updated":"x"})",
         R"({"version":"1.0","completed":false,"current_step":1,"model_status":{"parakeet":"a"},"last_updated":"x"})",
         R"({"version":"1.0","completed":false,"current_step":1,"model_status":{"parakeet":"a","summary":"b"}})"}) {
        // In turn: a step of 256, one more than eight bits can hold, a model_status without
        // summary, and a record without last_updated.
        EXPECT_FALSE(status_from_json(qv::json::parse_strict(text).value())) << text;
    }
}

TEST_F(Onboarding, SaveFailuresNameTheStoreStep) {
    fs::create_directories(file());  // a folder where the file should be: the save cannot replace it
    auto r = save_onboarding_status_cmd(stores, OnboardingStatus::defaults());
    ASSERT_FALSE(r);
    // rfind from position 0 finds the text only at the very start, so this compares the prefix and
    // leaves the cause after it free to vary.
    EXPECT_EQ(
        r.error().rfind("Failed to save onboarding status: Failed to save onboarding store to disk: ", 0), 0u)
        << r.error();
    auto reset = reset_onboarding_status_cmd(stores);
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error().rfind(
                  "Failed to reset onboarding status: Failed to save onboarding store after reset: ", 0),
              0u);

    // With an opener that fails, get_onboarding_status passes the error on, while
    // load_onboarding_status hides it behind the defaults.
    StoreOpener broken = [](const std::string&) -> qv::expected<std::shared_ptr<KeyValueStore>, std::string> {
        return qv::unexpected(std::string("no app data dir"));
    };
    EXPECT_EQ(get_onboarding_status(broken).error(), "Failed to access store: no app data dir");
    EXPECT_FALSE(load_onboarding_status(broken).completed);
}

TEST_F(Onboarding, CompletingWritesTheModelSettingsAndTheFinalRecord) {
    auto manager = qv::database::DatabaseManager::open_in(qv::test::make_temp_dir("db"));
    ASSERT_TRUE(manager);
    qv::state::AppState state(std::move(*manager));
    {
        // The braces end this connection's life before complete_onboarding works on the same
        // database.
        auto c = state.db_manager.pool().acquire();
        // The seeded values differ from those expected after completion, so a column left
        // unwritten shows up. Only deepgramApiKey must survive as it is.
        ASSERT_TRUE(
            c->get().execute_script("INSERT INTO settings (id, provider, model, whisperModel, "
                                    "ollamaEndpoint) VALUES ('1', 'ollama', 'x', "
                                    "'y', 'http://127.0.0.1:11434');"
                                    "INSERT INTO transcript_settings (id, provider, model, deepgramApiKey) "
                                    "VALUES ('1', 'deepgram', 'n', "
                                    "'dg-legacy')"));
    }
    ASSERT_TRUE(complete_onboarding(stores, state, "qwen3.5:4b"));

    auto c = state.db_manager.pool().acquire();
    // The join has no condition, so it gives a single row as long as each table holds one; if
    // either were empty, step would find no row and the assertion below would stop the test.
    auto st = c->get().prepare(
        "SELECT s.provider, s.model, s.whisperModel, s.ollamaEndpoint IS NULL, t.provider, t.model, "
        "t.deepgramApiKey "
        "FROM settings s, transcript_settings t");
    ASSERT_TRUE(st && *st->step());
    auto row = st->row();
    EXPECT_EQ(row.text(0), "builtin-ai");
    EXPECT_EQ(row.text(1), "qwen3.5:4b");
    EXPECT_EQ(row.text(2), "large-v3-turbo");
    // 1 is SQL's true for IS NULL: the seeded endpoint has been cleared.
    EXPECT_EQ(row.int64(3), 1);
    EXPECT_EQ(row.text(4), "parakeet");
    EXPECT_EQ(row.text(5), "parakeet-tdt-0.6b-v3-int8");
    EXPECT_EQ(row.text(6), "dg-legacy");  // the transcription key is not touched

    const Json all = stored();
    const Json& rec = all["status"];
    EXPECT_EQ(rec["completed"], true);
    EXPECT_EQ(rec["current_step"], 4);
    // Comparing the dumped text fixes the key order as well. Both models read downloaded although
    // no record was saved before, so completion sets these states itself.
    EXPECT_EQ(rec["model_status"].dump(),
              R"({"parakeet":"downloaded","summary":"downloaded","selected_summary_model":"qwen3.5:4b"})");
}

TEST_F(Onboarding, ADatabaseFailureLeavesTheRecordUnchanged) {
    auto manager = qv::database::DatabaseManager::open_in(qv::test::make_temp_dir("db"));
    ASSERT_TRUE(manager);
    qv::state::AppState state(std::move(*manager));
    {
        auto c = state.db_manager.pool().acquire();
        // Without this table the model settings cannot be written, which makes complete_onboarding
        // fail.
        ASSERT_TRUE(c->get().execute_script("DROP TABLE settings"));
    }
    // Saved first so that there is a file to compare; its bytes would change even if only
    // last_updated were stamped again.
    ASSERT_TRUE(save_onboarding_status(stores, OnboardingStatus::defaults()));
    const std::string before = qv::test::read_file(file());
    auto r = complete_onboarding(stores, state, "qwen3.5:4b");
    ASSERT_FALSE(r);
    // The prefix names the step that failed. The record may only be written once the database
    // writes have succeeded, or a failed completion would be stored as done.
    EXPECT_EQ(r.error().rfind("Failed to save builtin-ai model config: ", 0), 0u) << r.error();
    EXPECT_EQ(qv::test::read_file(file()), before);
}

}  // namespace
}  // namespace app_lib::onboarding
