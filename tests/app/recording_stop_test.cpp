// The shell's stop_recording command through the command table, and the exit path's stop.
#include "app/recording_stop.hpp"

#include <gtest/gtest.h>

#include <future>

#include "api/settings_commands.hpp"
#include "app/commands.hpp"
#include "app/lifecycle.hpp"
#include "audio/session/stop_fixture.hpp"
#include "database/manager.hpp"
#include "support/memory_secret_store.hpp"

namespace fs = std::filesystem;
using qv::Json;
using namespace qv::audio::recording_commands;

namespace {

// Sends stop_recording through the real command table, so argument parsing and the answer are
// tested along with the stop itself. The recording state is process-wide, and a test may end with
// its session still committed, as the malformed-args one does, so TearDown clears the slots for
// the next test.
struct StopCommand : ::testing::Test {
    void TearDown() override { clear_session_slots(); }
    std::pair<bool, std::string> call(qv::shell::App& app, Json payload) {
        // std::promise can only be moved; sharing it keeps the callback copyable and the promise
        // alive for as long as the resolver is held. The callback must run once per call: a second
        // set_value would throw.
        auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        auto future = promise->get_future();
        qv::shell::Call c;
        c.command = "stop_recording";
        c.payload = std::move(payload);
        c.resolver =
            std::make_shared<qv::shell::Resolver>("stop_recording", [promise](bool ok, std::string text) {
                promise->set_value({ok, std::move(text)});
            });
        EXPECT_TRUE(qv::shell::dispatch(*table, app, c));
        // Blocks with no time limit until the command resolves, so the checks that follow see the
        // state after the answer.
        return future.get();
    }
    // A committed session without a manager: the stop runs every stage at once.
    static void commit_empty_session(qv::test::LiveSession& s) {
        // A failed ASSERT here leaves only this helper; the calling test carries on.
        ASSERT_TRUE(commit_recording_start(start_epoch_snapshot(), s.manager, "id",
                                           {"meeting", "voxtral", "voxtral", "m"}));
        // Comes after the commit, which is handed the manager: the session stays marked as
        // recording while the slot is empty.
        RECORDING_MANAGER.take();
    }
    std::shared_ptr<const qv::shell::CommandTable> table = app_lib::build_command_table();
};

TEST_F(StopCommand, NothingRecordingAnswersNullAndCreatesNothing) {
    qv::test::LiveSession s;
    // "new" does not exist yet, so a folder made for the save path would show up in the check
    // below.
    const fs::path path = qv::test::make_temp_dir("ui") / "new" / "rec.wav";
    EXPECT_EQ(call(*s.app, {{"args", {{"save_path", path.string()}}}}),
              std::make_pair(true, std::string("null")));
    EXPECT_FALSE(fs::exists(path.parent_path()));
    EXPECT_TRUE(s.events.entries().empty());
}

TEST_F(StopCommand, StopsAndCreatesTheSaveFolderWithArgsAsObjectOrOneElementArray) {
    // Both shapes must give the same stop: {"save_path": p} and [p]. Each pass commits its own
    // session, since the stop ends it.
    for (bool as_array : {false, true}) {
        qv::test::LiveSession s;
        commit_empty_session(s);
        const fs::path path = qv::test::make_temp_dir("ui") / "a" / "b" / "rec.wav";
        const Json args = as_array ? Json::array({path.string()}) : Json{{"save_path", path.string()}};
        EXPECT_EQ(call(*s.app, {{"args", args}}), std::make_pair(true, std::string("null"))) << as_array;
        EXPECT_TRUE(fs::is_directory(path.parent_path()));
        EXPECT_FALSE(fs::exists(path));  // the file itself is not written here
        EXPECT_EQ(s.events.of("recording-stopped").size(), 1u);
        EXPECT_FALSE(IS_RECORDING.load());
    }
}

TEST_F(StopCommand, MalformedArgsAreRejected) {
    qv::test::LiveSession s;
    commit_empty_session(s);
    // Each reason is only a fragment of the error; the prefix naming the argument and the command
    // is checked separately for every case.
    const std::pair<Json, std::string> cases[] = {
        {Json::array(), "missing field `save_path`"},
        {Json::array({"/a.wav", "/b.wav"}), "invalid length 2"},
        {Json::object(), "missing field `save_path`"},
        {Json{{"save_path", 5}}, "invalid type"},
    };
    // One session serves all the cases, because a refused call must leave it running.
    for (const auto& [args, reason] : cases) {
        auto r = call(*s.app, {{"args", args}});
        EXPECT_FALSE(r.first) << args.dump();
        EXPECT_NE(r.second.find("invalid args `args` for command `stop_recording`"), std::string::npos)
            << r.second;
        EXPECT_NE(r.second.find(reason), std::string::npos) << r.second;
    }
    // Here the payload has no "args" key at all, unlike the empty object above.
    auto missing = call(*s.app, Json::object());
    EXPECT_FALSE(missing.first);
    EXPECT_TRUE(IS_RECORDING.load());  // nothing was stopped
}

// Keeps each meeting-end report in memory and returns success, so the test can read what the stop
// would have reported.
struct RecordedAnalytics final : MeetingAnalytics {
    qv::expected<void, std::string> track_meeting_ended(const MeetingEnded& meeting) override {
        meetings.push_back(meeting);
        return {};
    }
    std::vector<MeetingEnded> meetings;
};

// The meeting-end report names the summary model the settings command saved, "unknown" without one.
TEST_F(StopCommand, MeetingEndReportNamesTheSavedSummaryModel) {
    // Each pass opens a database in a new folder, so the row saved in the first cannot reach the
    // second, which expects "unknown" for both provider and model.
    for (bool saved : {true, false}) {
        SCOPED_TRACE(saved ? "saved" : "no settings row");
        qv::test::LiveSession s;
        auto db = qv::database::DatabaseManager::open_in(qv::test::make_temp_dir("db"));
        ASSERT_TRUE(db) << db.error().to_string();
        auto state = std::make_shared<qv::state::AppState>(std::move(*db));
        s.app->manage(state);
        auto api = std::make_shared<qv::api::ApiServices>();
        api->secrets = std::make_shared<qv::test::MemorySecretStore>();
        api->shutdown_sidecar_gracefully = [] {};
        s.app->manage(api);
        if (saved) {
            ASSERT_TRUE(qv::api::api_save_model_config(*state, *api, "openai", "gpt-4o", "large-v3",
                                                       std::nullopt, std::nullopt, std::nullopt));
        }

        auto services = s.services();
        // The state and the API services are registered with the app before this call, and the
        // recording analytics is set after it, so that the installation cannot replace it.
        app_lib::install_recording_stop_services(*s.app, *services);
        auto analytics = std::make_shared<RecordedAnalytics>();
        services->stop.analytics = analytics;
        s.commit();
        // Called directly instead of through the table, so that the stop uses these services and
        // their recorder.
        ASSERT_TRUE(stop_recording(*s.app, *services, ""));
        ASSERT_EQ(analytics->meetings.size(), 1u);
        EXPECT_EQ(analytics->meetings[0].summary_provider, saved ? "openai" : "unknown");
        EXPECT_EQ(analytics->meetings[0].summary_model, saved ? "gpt-4o" : "unknown");
    }
}

// Runs without the fixture, so no TearDown clears the slots; the exit path itself must end the
// session, as the last check confirms.
TEST(ExitPath, QuittingDuringARecordingSavesItBeforeTheCleanUp) {
    qv::test::LiveSession s;
    s.commit();
    s.feed(6);

    // The checks below do not wait for anything: the final audio, the "completed" status and the
    // stop event must all be in place when this returns.
    app_lib::exit_cleanup(*s.app);

    EXPECT_TRUE(fs::exists(s.folder() / "audio.mp4"));
    auto metadata = qv::json::parse_strict(qv::test::read_file(s.folder() / "metadata.json"));
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ((*metadata)["status"], "completed");
    EXPECT_EQ(s.events.of("recording-stopped").size(), 1u);
    EXPECT_FALSE(IS_RECORDING.load());
}

}  // namespace
