// Meeting summaries in the real program, headless, against the fake custom endpoint: a run polled
// from pending to completed, a held run cancelled, and a held run whose program is killed, read
// after a restart as interrupted with the previous report. The program emits no progress events,
// so outcomes are learned as the page learns them: by polling api_get_summary.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "fakes/ai_provider_server.hpp"
#include "support/headless_program.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using qv::fakes::AiProviderServer;
using qv::test::HeadlessProgram;

const std::string TRANSCRIPT =
    "[00:01] [Ana (S1)] Good morning everyone, yesterday I finished the release notes for the new version.\n"
    "[00:09] [Ben (S2)] Today I will review the deployment checklist and fix the failing login test.\n";
const std::string REPORT = "# Weekly sync\n\n## Updates\n- Ana finished the release notes.\n";
const std::string PATH = "/custom/chat/completions";

// Polls until the run is no longer pending.
Json settled(const HeadlessProgram& app, const std::string& id) {
    Json answer;
    for (int i = 0; i < 600; ++i) {
        answer = app.result("api_get_summary", {{"meetingId", id}});
        if (answer["status"] != "pending") return answer;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return answer;
}

TEST(SummaryInProgram, CompletedCancelledAndInterruptedRuns) {
    const fs::path data_home = qv::test::make_temp_dir("xdg-data");
    AiProviderServer fake;
    auto first = AiProviderServer::chat(REPORT);
    first.delay = std::chrono::seconds(3);  // long enough to see the run pending
    auto held = AiProviderServer::chat("# Never\n\n- x\n");
    held.delay = std::chrono::minutes(10);  // released at the end
    fake.script(PATH, {first, held});
    qv::test::ProgramOptions options;
    options.env = {{"XDG_DATA_HOME", data_home.string()}};
    std::string id;
    Json report;
    {
        HeadlessProgram app(options);
        ASSERT_NE(app.port(), 0) << app.log();
        ASSERT_EQ(app.call("initialize_fresh_database"), "200 null");
        ASSERT_EQ(app.call("api_save_custom_openai_config",
                           {{"endpoint", fake.base_url() + "/custom"}, {"apiKey", nullptr}, {"model", "m"}}).substr(0, 3),
                  "200");
        id = app.result("api_save_transcript",
                        {{"meetingTitle", "Untitled"}, {"transcripts", Json::array()}})["meeting_id"];
        const Json run = {{"text", TRANSCRIPT}, {"model", "custom-openai"}, {"modelName", "m"},
                          {"meetingId", id},    {"templateId", "standard_meeting"}};

        const Json started = app.result("api_process_transcript", run);
        ASSERT_EQ(started["message"], "Summary generation started") << started.dump();
        const std::string pid = started["process_id"];
        EXPECT_EQ(app.result("api_get_summary", {{"meetingId", id}})["status"], "pending");
        const Json done = settled(app, id);
        ASSERT_EQ(done["status"], "completed") << done.dump() << app.log();
        EXPECT_EQ(done["start"], pid);
        // The meeting is retitled just after the completed row is written.
        ASSERT_TRUE(app.program().wait_log("Summary saved successfully for meeting_id: " + id)) << app.log();
        EXPECT_EQ(app.result("api_get_summary", {{"meetingId", id}})["meetingName"], "Weekly sync");
        report = done["data"];
        const std::string markdown = report["markdown"];
        EXPECT_EQ(markdown.find("# Weekly sync"), std::string::npos) << markdown;
        EXPECT_NE(markdown.find("Ana finished the release notes."), std::string::npos) << markdown;

        const std::string second = app.result("api_process_transcript", run)["process_id"];
        ASSERT_TRUE(fake.wait_for_requests(2, std::chrono::seconds(60)));
        EXPECT_EQ(app.call("api_cancel_summary", {{"meetingId", id}, {"processId", pid}}),
                  R"(200 {"cancelled":false,"meeting_id":")" + id +
                      R"(","message":"No active summary generation to cancel"})");
        EXPECT_EQ(app.call("api_cancel_summary", {{"meetingId", id}, {"processId", "abc"}}),
                  R"(400 "Invalid summary process ID")");
        EXPECT_EQ(app.call("api_cancel_summary", {{"meetingId", id}, {"processId", second}}),
                  R"(200 {"cancelled":true,"meeting_id":")" + id +
                      R"(","message":"Summary generation cancelled successfully"})")
            << app.log();
        const Json cancelled = settled(app, id);
        EXPECT_EQ(cancelled["status"], "cancelled") << cancelled.dump() << "\n" << app.log();
        EXPECT_EQ(cancelled["error"], "Generation was cancelled by user");
        EXPECT_EQ(cancelled["data"], report);
        EXPECT_TRUE(app.program().wait_log("Cleaned up cancellation token for meeting: " + id)) << app.log();

        app.result("api_process_transcript", run);
        ASSERT_TRUE(fake.wait_for_requests(3, std::chrono::seconds(60)));
        ::kill(app.program().pid(), SIGKILL);
        EXPECT_EQ(app.program().wait_for(std::chrono::seconds(30)), 128 + SIGKILL);
    }
    {
        HeadlessProgram app(options);
        ASSERT_NE(app.port(), 0) << app.log();
        const Json after = app.result("api_get_summary", {{"meetingId", id}});
        EXPECT_EQ(after["status"], "failed");
        EXPECT_EQ(after["error"], "Summary generation was interrupted. Generate the summary again.");
        EXPECT_EQ(after["data"], report);
    }
    fake.release();
}

}  // namespace
