// The transcript-edit, meeting data and onboarding commands through the application's command table and the
// dispatcher: argument keys, the managed AppState, and the store plugin's file.
#include <gtest/gtest.h>

#include <future>

#include "app/commands.hpp"
#include "database/app_state.hpp"
#include "database/manager.hpp"
#include "shell/app.hpp"
#include "support/dispatch.hpp"
#include "support/test_env.hpp"

namespace {

using qv::shell::Json;

// Runs commands by name on a headless app built afresh for each test, and checks the success flag
// and the answer text that come back. SetUp leaves the app without a database, so a test can first
// see a command refused and then call manage_database, which seeds one meeting with two lines and
// hands the state to the app. The calls of a test share that one app, so their order matters:
// later checks rest on what earlier calls saved.
struct Wiring : ::testing::Test {
    void SetUp() override {
        auto built = qv::shell::Builder().mode(qv::shell::Mode::Headless).build(qv::shell::Context{});
        ASSERT_TRUE(built);
        app = std::move(*built);
    }
    void manage_database() {
        auto m = qv::database::DatabaseManager::open_in(qv::test::make_temp_dir("db"));
        ASSERT_TRUE(m);
        {
            // The connection lives only in this inner block, so it is gone before the manager it
            // came from is moved into the AppState.
            auto conn = m->pool().acquire();
            ASSERT_TRUE(conn->get().execute_script(
                "INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m1', 't', 'x', 'x');"
                "INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('l1', 'm1', 'a', "
                "'0'), "
                "('l2', 'm1', 'b', '0')"));
        }
        app->manage(std::make_shared<qv::state::AppState>(std::move(*m)));
    }
    // Waits for the answer, so calls run one after another. The pair holds whether the command
    // succeeded, then its answer or error as text.
    std::pair<bool, std::string> call(const std::string& name, Json payload) {
        return qv::test::start_call(*table, *app, name, std::move(payload)).get();
    }
    std::shared_ptr<const qv::shell::CommandTable> table = app_lib::build_command_table();
    std::unique_ptr<qv::shell::App> app;
};

TEST_F(Wiring, TranscriptEditCommandsNeedTheDatabaseAndTakeCamelCaseKeys) {
    auto refused =
        call("transcript_set_hidden", {{"meetingId", "m1"}, {"transcriptIds", {"l1"}}, {"hidden", true}});
    EXPECT_FALSE(refused.first);
    EXPECT_NE(refused.second.find("state not managed for field `state`"), std::string::npos)
        << refused.second;

    manage_database();
    EXPECT_EQ(call("transcript_set_hidden",
                   {{"meetingId", "m1"}, {"transcriptIds", {"l1", "l2"}}, {"hidden", true}}),
              std::make_pair(true, std::string("2")));
    // The blanks around the text are sent on purpose: the listing below must show it trimmed, as
    // "x", beside the hidden flag set by the call before.
    EXPECT_EQ(call("transcript_set_text", {{"meetingId", "m1"}, {"transcriptId", "l1"}, {"text", " x "}}),
              std::make_pair(true, std::string("null")));
    auto listed = call("transcript_list_edits", {{"meetingId", "m1"}});
    ASSERT_TRUE(listed.first);
    EXPECT_NE(listed.second.find(R"("edited_text":"x","hidden":true)"), std::string::npos) << listed.second;
    // The count goes by line, not by edit: l1 has a new text and is hidden, l2 is only hidden, and
    // the answer is 2, not 3.
    EXPECT_EQ(call("transcript_revert_edits", {{"meetingId", "m1"}, {"transcriptIds", {"l1", "l2"}}}),
              std::make_pair(true, std::string("2")));
}

TEST_F(Wiring, OnboardingCommandsUseTheStorePluginsFile) {
    EXPECT_EQ(call("get_onboarding_status", Json::object()), std::make_pair(true, std::string("null")));
    Json status = {{"version", "1.0"},
                   {"completed", false},
                   {"current_step", 3},
                   {"model_status", {{"parakeet", "downloaded"}, {"summary", "not_downloaded"}}},
                   {"last_updated", "2000-01-01T00:00:00+00:00"}};
    EXPECT_EQ(call("save_onboarding_status_cmd", {{"status", status}}),
              std::make_pair(true, std::string("null")));
    auto file = app->path().app_data_dir().value() / "onboarding-status.json";
    // The file has a blank after the colon, unlike the compact answers matched elsewhere in these
    // tests.
    EXPECT_NE(qv::test::read_file(file).find("\"current_step\": 3"), std::string::npos);
    // A string where the step number belongs must make the whole call fail.
    status["current_step"] = "three";
    EXPECT_FALSE(call("save_onboarding_status_cmd", {{"status", status}}).first);

    EXPECT_FALSE(call("complete_onboarding", {{"model", "qwen3.5:2b"}}).first);  // no database yet
    manage_database();
    EXPECT_EQ(call("complete_onboarding", {{"model", "qwen3.5:2b"}}),
              std::make_pair(true, std::string("null")));
    auto got = call("get_onboarding_status", Json::object());
    // The status saved earlier had completed false and step 3; completing turns these into true
    // and 4.
    EXPECT_NE(got.second.find(R"("completed":true,"current_step":4)"), std::string::npos) << got.second;
    EXPECT_EQ(call("reset_onboarding_status_cmd", Json::object()), std::make_pair(true, std::string("null")));
    EXPECT_EQ(call("get_onboarding_status", Json::object()), std::make_pair(true, std::string("null")));
}

TEST_F(Wiring, MeetingDataCommandsNeedTheDatabase) {
    // The second page of one line: offset 1 skips l1 and leaves l2 with text "b". As 1 + 1 reaches
    // the total of 2, has_more is false.
    const Json page = {{"meetingId", "m1"}, {"limit", 1}, {"offset", 1}};
    auto refused = call("api_get_meeting_transcripts", page);
    EXPECT_FALSE(refused.first);
    EXPECT_NE(
        refused.second.find("state not managed for field `state` on command `api_get_meeting_transcripts`"),
        std::string::npos)
        << refused.second;

    manage_database();
    auto got = call("api_get_meeting_transcripts", page);
    EXPECT_TRUE(got.first) << got.second;
    EXPECT_NE(got.second.find(R"("text":"b","timestamp":"0"}],"total_count":2,"has_more":false})"),
              std::string::npos)
        << got.second;
}

}  // namespace
