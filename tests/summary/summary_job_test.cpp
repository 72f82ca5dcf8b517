// The summary commands and the background job over a migrated SQLite file (foreign keys on), an
// in-memory secret store and a scripted model call that can hold a run until it is released or
// cancelled. Jobs run on threads the test joins, so every outcome is awaited, never slept for.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "api/command_call.hpp"
#include "audio/engine_lifecycle_lock.hpp"
#include "database/app_state.hpp"
#include "database/manager.hpp"
#include "database/repositories/summary.hpp"
#include "database/setup.hpp"
#include "summary/summary_commands.hpp"
#include "support/memory_secret_store.hpp"
#include "support/test_env.hpp"
#include "util/time.hpp"

namespace {

namespace fs = std::filesystem;
using qv::Json;
using namespace qv::summary;

// Drives the summary commands from request to stored result, with jobs on real threads. The
// fixture's start() hands api_process_transcript a scripted model call and a spawner that puts the
// job on a thread in `jobs`; the outcome lands in the database, and poll() reads it back through
// api_get_summary. Order matters: a test that holds the model must open the gate, cancel the run
// or supersede it before finish_jobs(), or the join does not return. The SummaryShapes tests stand
// apart and check functions on plain JSON values.
const std::string TRANSCRIPT =
    "[00:01] [Ana (S1)] Good morning everyone, yesterday I finished the release notes for the new version.\n"
    "[00:09] [Ben (S2)] Today I will review the deployment checklist and fix the failing login test.\n";
const std::string REPORT = "# Weekly sync\n\n## Updates\n- Ana finished the release notes.\n";

// The model: answers `reply`, or waits (while `hold` is set) until the gate opens or the run's token fires.
struct ScriptedModel {
    std::mutex mutex;  // guards everything below
    std::string reply = REPORT;
    bool hold = false;
    int calls = 0;
    std::vector<std::string> users;
    // Opened by a test to let held calls go on; call() uses both tokens outside the lock.
    qv::rt::CancellationToken gate;
    // Fires when a call has been counted and has copied its settings, so a test can wait until a
    // run is inside the model.
    qv::rt::CancellationToken entered;

    // The returned function captures `this`, so the model must outlive the job threads; the
    // fixture joins them in TearDown, before its members are destroyed.
    processor::SummaryCall call() {
        return [this](qv::http::Client&, const SummaryRequest& r) -> qv::expected<Completion, std::string> {
            bool wait = false;
            std::string answer;
            {
                // `hold` and `reply` are copied under the lock and used after it. A waiting run
                // thus keeps the values it started with, and a second run can enter the model
                // while the first still waits.
                std::lock_guard lock(mutex);
                ++calls;
                users.push_back(r.user_prompt);
                wait = hold;
                answer = reply;
            }
            entered.cancel();
            if (wait && r.cancel) {
                // Both sources cancel this one local token, so a single wait ends at whichever
                // comes first. The callbacks hold copies of it, which must share state with the
                // original for wait() to end.
                qv::rt::CancellationToken wake;
                auto by_run = r.cancel->on_cancel([wake] { wake.cancel(); });
                auto by_gate = gate.on_cancel([wake] { wake.cancel(); });
                wake.wait();
            }
            // The wait can end by the gate or by the run's token, so the token is asked again
            // here: if it fired, the run gets the cancelled error even though an answer is at
            // hand.
            if (r.cancel && r.cancel->is_cancelled()) return qv::unexpected(std::string(SUMMARY_CANCELLED));
            return Completion{answer, false};
        };
    }
};

// Gives each test its own database with one meeting, `m1`, and no settings or stored keys. Tests
// that need a working provider call configure_custom_endpoint() first.
struct SummaryJob : ::testing::Test {
    void SetUp() override {
        app = qv::test::headless_app();
        ASSERT_TRUE(app);
        auto m = qv::database::DatabaseManager::open_in(data_dir);
        ASSERT_TRUE(m) << m.error().to_string();
        app->manage(std::make_shared<qv::state::AppState>(std::move(*m)));
        register_summary_commands(table);
        // Summary rows refer to a meeting, so `m1` must exist before start(). Its title 'Untitled'
        // lets a test tell whether a report has renamed it.
        exec("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m1', 'Untitled', "
             "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
    }
    // Destroying a std::thread that is still joinable ends the program, so threads left by an
    // assertion that returned early are joined here.
    void TearDown() override {
        for (auto& t : jobs) t.join();
    }
    qv::state::AppState& state() { return *app->state<qv::state::AppState>(); }
    // A failed ASSERT in here leaves exec() but not the test that called it; the failure is
    // recorded and the test body goes on.
    void exec(const std::string& sql) {
        auto conn = state().db_manager.pool().acquire();
        ASSERT_TRUE(conn);
        auto r = conn->get().execute_script(sql);
        ASSERT_TRUE(r) << r.error().to_string();
    }
    // Returns the first column of the first row as text, so counts compare as "1", not 1. A failed
    // step and an empty result both give "<no row>", while an SQL null gives "NULL".
    std::string scalar(const std::string& sql) {
        auto conn = state().db_manager.pool().acquire();
        auto st = conn->get().prepare(sql);
        EXPECT_TRUE(st) << sql;
        auto r = st->step();
        if (!r || !*r) return "<no row>";
        return st->row().type(0) == SQLITE_NULL ? "NULL" : st->row().text(0);
    }

    // The `model` argument selects the provider, and with it the branch the job takes; the other
    // fields stay valid so that a failure can be traced to what a test changed.
    ProcessTranscriptArgs args(std::string model = "custom-openai") {
        ProcessTranscriptArgs a;
        a.text = TRANSCRIPT;
        a.model = std::move(model);
        a.model_name = "m";
        a.meeting_id = "m1";
        a.template_id = "standard_meeting";
        return a;
    }
    // Starts a run; its job runs on a thread of this test.
    qv::expected<Json, std::string> start(const ProcessTranscriptArgs& a) {
        SummaryJobDeps deps;
        deps.secrets = secrets;
        deps.call = model.call();
        // The command passes its job to this spawner, and emplace_back starts the thread at once,
        // so the job may already be running when start() returns. A refused request leaves `jobs`
        // empty, which shows that it was turned down before spawning.
        return api_process_transcript(state(), a, deps, [this](std::function<void()> job) {
            jobs.emplace_back(std::move(job));
        });
    }
    // After the join the outcome is in the database and poll() needs no waiting. Clearing the list
    // matters, since joining the same thread again here or in TearDown would throw.
    void finish_jobs() {
        for (auto& t : jobs) t.join();
        jobs.clear();
    }
    Json poll() { return api_get_summary(state(), "m1").value(); }
    // Without this row a custom-openai run fails for want of a configuration. The scripted call
    // ignores the HTTP client, so the endpoint is not contacted by it.
    void configure_custom_endpoint() {
        exec(R"(INSERT INTO settings (id, provider, model, whisperModel, customOpenAIConfig) VALUES ('1', 'custom-openai', 'm', 'large-v3', '{"endpoint":"http://127.0.0.1:9/v1","model":"m"}'))");
    }

    // Kept as a member so that a test can open a second manager on the same database.
    fs::path data_dir = qv::test::make_temp_dir("db");
    std::unique_ptr<qv::shell::App> app;
    qv::shell::CommandTable table;
    std::shared_ptr<qv::test::MemorySecretStore> secrets = std::make_shared<qv::test::MemorySecretStore>();
    ScriptedModel model;
    std::vector<std::thread> jobs;
};

TEST_F(SummaryJob, ARunGoesFromPendingToCompletedAndRetitlesTheMeeting) {
    configure_custom_endpoint();
    // Set without the lock because no job is running yet. Without the hold the job could finish
    // before the first poll and the pending state would be missed.
    model.hold = true;
    auto started = start(args());
    ASSERT_TRUE(started) << started.error();
    ASSERT_EQ((*started)["message"], "Summary generation started");
    const std::string pid = (*started)["process_id"];
    EXPECT_EQ(pid.size(), 30u) << pid;  // 2026-01-01T00:00:00.123456000Z
    // The date, the T, the time, the dot and six fraction digits take 10 + 1 + 8 + 1 + 6 = 26
    // characters, so position 26 starts the three padding zeros and the Z.
    EXPECT_EQ(pid.substr(26), "000Z");

    Json pending = poll();
    EXPECT_EQ(pending["status"], "pending");
    EXPECT_EQ(pending["start"], pid);
    EXPECT_TRUE(pending["end"].is_null());
    // Read while the model is held, so the chunk row has to exist before there is any report.
    EXPECT_EQ(scalar("SELECT chunk_size || '/' || overlap || '/' || model FROM transcript_chunks WHERE meeting_id='m1'"),
              "40000/1000/custom-openai");

    // The gate must open before the join, as the held job cannot end otherwise.
    model.gate.cancel();
    finish_jobs();
    const Json done = poll();
    ASSERT_EQ(done["status"], "completed") << done.dump();
    // Keys are compared in iteration order, so this pins the order of the answer's fields as well
    // as their names.
    std::vector<std::string> keys;
    for (auto it = done.begin(); it != done.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "meetingName", "meeting_id", "start", "end", "data", "error"}));
    EXPECT_EQ(done["start"], pid);
    EXPECT_EQ(done["meetingName"], "Weekly sync");
    EXPECT_TRUE(done["error"].is_null());
    // The report's first heading becomes the meeting name and is taken out of the stored markdown,
    // while the text below it stays.
    const std::string md = done["data"]["markdown"];
    EXPECT_EQ(md.find("# Weekly sync"), std::string::npos) << md;
    EXPECT_NE(md.find("Ana finished the release notes."), std::string::npos) << md;
    EXPECT_EQ(scalar("SELECT meeting_name FROM transcript_chunks WHERE meeting_id='m1'"), "Weekly sync");
    // The backup is what a run that does not complete falls back to; a completed run leaves the
    // column null.
    EXPECT_EQ(scalar("SELECT result_backup FROM summary_processes WHERE meeting_id='m1'"), "NULL");
}

TEST_F(SummaryJob, CancellingAHeldRunKeepsThePreviousReport) {
    configure_custom_endpoint();
    // The first run is not held and completes, which gives the second one a report to lose.
    ASSERT_TRUE(start(args()));
    finish_jobs();
    const Json previous = poll()["data"];
    ASSERT_FALSE(previous.is_null());

    model.hold = true;
    // The first run has fired the old token, and waiting on it would return at once. A fresh one
    // makes the wait below mean the second run.
    model.entered = qv::rt::CancellationToken();
    // Must be read before the next start, which replaces the stored start time.
    const std::string older_pid = poll()["start"];
    const std::string pid = start(args()).value()["process_id"];
    model.entered.wait();
    // Cancelling goes by process ID: the ID of an earlier run does not touch the one now active,
    // and the answer is a normal result with cancelled=false.
    EXPECT_EQ(api_cancel_summary(state(), "m1", older_pid).value().dump(),
              R"({"cancelled":false,"meeting_id":"m1","message":"No active summary generation to cancel"})");
    // Text that is no process ID is an error, unlike a well-formed ID without an active run.
    EXPECT_EQ(api_cancel_summary(state(), "m1", "abc").error(), "Invalid summary process ID");
    EXPECT_EQ(api_cancel_summary(state(), "m1", pid).value().dump(),
              R"({"cancelled":true,"meeting_id":"m1","message":"Summary generation cancelled successfully"})");
    // Nobody opens the gate here, so this join returns because the cancel reached the run's own
    // token.
    finish_jobs();
    const Json after = poll();
    EXPECT_EQ(after["status"], "cancelled");
    EXPECT_EQ(after["error"], "Generation was cancelled by user");
    // The row takes the status and start of the cancelled run but shows the report of the run
    // before it.
    EXPECT_EQ(after["data"], previous);
    EXPECT_EQ(after["start"], pid);
    // The job has gone from the registry: a second cancel finds nothing.
    EXPECT_EQ(api_cancel_summary(state(), "m1", pid).value()["message"], "No active summary generation to cancel");
}

TEST_F(SummaryJob, ANewerRunSupersedesTheHeldOne) {
    configure_custom_endpoint();
    model.hold = true;
    const std::string first = start(args()).value()["process_id"];
    // The first call must have copied hold=true and the first reply before they change below;
    // otherwise it would run through with the second title.
    model.entered.wait();
    {
        // The first job is live and shares these fields, so this change needs the lock.
        std::lock_guard lock(model.mutex);
        model.hold = false;
        model.reply = "# Second title\n\n## Updates\n- Ben reviewed the checklist.\n";
    }
    // Starting again for the same meeting has to cancel the first run, since the gate stays shut
    // and finish_jobs() joins both threads.
    const std::string second = start(args()).value()["process_id"];
    // Process IDs have a fixed width and run from year to fraction, so comparing them as text
    // orders them by time.
    EXPECT_LT(first, second);
    finish_jobs();
    // Whichever thread ends last, the row must belong to the second run; the end of the superseded
    // one may not overwrite it.
    const Json done = poll();
    EXPECT_EQ(done["status"], "completed");
    EXPECT_EQ(done["start"], second);
    EXPECT_EQ(done["meetingName"], "Second title");
}

// In each block start() succeeds and the failure shows up in the polled row, because these checks
// run inside the job. The blocks share one database, so their order counts.
TEST_F(SummaryJob, EarlyFailuresAreStoredAsTheRunsError) {
    {
        auto a = args("openai");
        ASSERT_TRUE(start(a));
        finish_jobs();
        EXPECT_EQ(poll()["error"], "API key not found for openai");
        EXPECT_EQ(poll()["status"], "failed");
    }
    {
        // A stored but empty key gives the same error as a missing one.
        secrets->items["settings.anthropicApiKey"] = "";
        ASSERT_TRUE(start(args("claude")));
        finish_jobs();
        EXPECT_EQ(poll()["error"], "API key not found for claude");
    }
    {
        // The mixed-case name gets past the check that stops 'nope' below, yet its key lookup
        // fails, and the message repeats the name as given. rfind(..., 0) == 0 tests for a prefix.
        ASSERT_TRUE(start(args("OpenAI")));
        finish_jobs();
        EXPECT_EQ(poll()["error"].get<std::string>().rfind("Failed to retrieve API key for OpenAI: ", 0), 0u);
    }
    {
        ASSERT_TRUE(start(args("nope")));
        finish_jobs();
        EXPECT_EQ(poll()["error"], "Unsupported LLM provider: nope");
    }
    {
        // Has to come before the next block, which inserts the configuration missing here.
        ASSERT_TRUE(start(args("custom-openai")));
        finish_jobs();
        EXPECT_EQ(poll()["error"], "Custom OpenAI provider selected but no configuration found");
    }
    {
        // With the endpoint configured, the template is what is left to fail.
        configure_custom_endpoint();
        auto a = args();
        a.template_id = "../x";
        ASSERT_TRUE(start(a));
        finish_jobs();
        EXPECT_EQ(poll()["error"].get<std::string>().rfind("Failed to load template '../x': ", 0), 0u);
    }
    {
        // A process-wide flag: it stays set until the job is joined and is then reset, so that
        // later tests do not see a recording in progress.
        qv::audio::IS_RECORDING = true;
        ASSERT_TRUE(start(args("builtin-ai")));
        finish_jobs();
        qv::audio::IS_RECORDING = false;
        EXPECT_EQ(poll()["error"], LOCAL_SUMMARY_BUSY);
        // The lock was let go again.
        EXPECT_TRUE(qv::audio::try_acquire_batch_engine_lock());
    }
    // None of the runs got as far as the model.
    EXPECT_EQ(model.calls, 0);
}

TEST_F(SummaryJob, RequestsRefusedBeforeAnyJobStarts) {
    auto a = args();
    // One character over the limit of 12000.
    a.custom_prompt = std::string(12001, 'x');
    EXPECT_EQ(start(a).error(), "Summary context is too long. Use at most 12000 characters.");
    std::string wide;
    // Each é takes two bytes in UTF-8, so the prompt has 12000 characters in 24000 bytes. Its
    // acceptance shows that the limit counts characters.
    for (int i = 0; i < 12000; ++i) wide += "é";
    a.custom_prompt = wide;
    configure_custom_endpoint();
    EXPECT_TRUE(start(a));
    finish_jobs();

    a.custom_prompt.reset();
    // No such meeting exists, so the process row cannot be created and the command itself answers
    // the error.
    a.meeting_id = "missing";
    EXPECT_EQ(start(a).error().rfind("Failed to initialize process: ", 0), 0u);
    a.meeting_id.reset();
    EXPECT_EQ(start(a).error().rfind("Failed to initialize process: ", 0), 0u);
    // The one row comes from the accepted wide prompt; the refused requests left none.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM summary_processes"), "1");
    EXPECT_TRUE(jobs.empty());
}

TEST_F(SummaryJob, StartsStrictlyIncreaseInMicroseconds) {
    const qv::database::Instant now = qv::timefmt::now_utc();
    const auto a = next_summary_start(now);
    const auto b = next_summary_start(now);
    // Even a clock set back five seconds yields the last start plus one microsecond. The last
    // value outlives the call, so the checks compare differences: if `a` ends in .000000, `b` ends
    // in .000001 and `c` in .000002.
    const auto c = next_summary_start(now - std::chrono::seconds(5));
    EXPECT_EQ(b - a, std::chrono::microseconds(1));
    EXPECT_EQ(c - b, std::chrono::microseconds(1));
    // Microseconds are padded to nine digits: .123456 becomes .123456000.
    EXPECT_EQ(process_id(qv::timefmt::parse_timestamp("2026-03-01T09:15:02.123456Z").value()),
              "2026-03-01T09:15:02.123456000Z");
}

TEST_F(SummaryJob, PendingRowsOfAnEndedProgramAreFailedWhenTheDatabaseOpens) {
    // Leaves the state of a program that ended in mid-run. The result and its backup differ, so
    // the last check can tell which of them was restored.
    exec("INSERT INTO transcript_chunks (meeting_id, transcript_text, model, model_name, chunk_size, overlap, created_at) "
         "VALUES ('m1', 't', 'openai', 'm', 1, 1, '2026-01-01T00:00:00+00:00');"
         "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, start_time, result, result_backup) "
         "VALUES ('m1', 'PENDING', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', "
         "'2026-01-01T00:00:00+00:00', '{\"markdown\":\"old\"}', '{\"markdown\":\"before\"}')");
    // The smallest host that registration accepts here: it keeps the state it is given and answers
    // everything else with fixed values.
    struct Host : qv::database::DatabaseHost {
        std::shared_ptr<qv::state::AppState> held;
        qv::expected<fs::path, std::string> app_data_dir() override { return fs::path(); }
        bool manage_app_state(std::shared_ptr<qv::state::AppState> s) override {
            held = std::move(s);
            return true;
        }
        std::shared_ptr<qv::state::AppState> app_state() override { return held; }
        qv::expected<void, std::string> emit(std::string_view, const Json&) override { return {}; }
        qv::expected<void, std::string> open_folder(const fs::path&) override { return {}; }
        std::optional<fs::path> pick_file(std::string_view, std::string_view) override { return std::nullopt; }
        qv::expected<std::string, std::string> recommended_summary_model() override { return std::string("x"); }
    } host;
    auto reopened = qv::database::DatabaseManager::open_in(data_dir);
    ASSERT_TRUE(reopened);
    ASSERT_TRUE(qv::database::register_opened_database(host, std::move(*reopened)));
    // poll() still goes through the fixture's first manager, so the change is seen in the shared
    // database and not just in the reopened one.
    const Json after = poll();
    EXPECT_EQ(after["status"], "failed");
    EXPECT_EQ(after["error"], "Summary generation was interrupted. Generate the summary again.");
    EXPECT_EQ(after["data"], Json::parse(R"({"markdown":"before"})"));
}

TEST(SummaryShapes, RenderabilityAndMarkers) {
    // The value must be an object with some non-blank text. Markdown that is a number or just
    // spaces fails, as does a closed think block with nothing around it; an unclosed marker fails
    // even beside other text, as in "ok <think> stray".
    struct Case {
        // Blocks in summary_json are searched down into their children, so "Hi" below a blank
        // parent is enough. Markers match in any case and with attributes, as <THINKING a=1>
        // shows.
        const char* json;
        // In the form with named sections one non-blank block is enough, but MeetingName and
        // _section_order do not count as sections. A marker inside english_cache does not spoil
        // good markdown beside it.
        bool renderable;
    } cases[] = {
        {R"({"markdown":"# Notes\n- a"})", true},
        {R"({"markdown":"  "})", false},
        {R"({"markdown":5})", false},
        {R"("text")", false},
        {R"([{"markdown":"a"}])", false},
        {R"({"markdown":"<think>x</think>"})", false},
        {R"({"markdown":"ok <think> stray"})", false},
        {R"({"summary_json":[{"content":[{"text":"  "}],"children":[{"text":"Hi"}]}]})", true},
        {R"({"summary_json":[{"content":[{"text":" "}]}]})", false},
        {R"({"summary_json":[{"text":"<THINKING a=1>"}]})", false},
        {R"({"A":{"blocks":[{"content":" "},{"content":"x"}]}})", true},
        {R"({"MeetingName":{"blocks":[{"content":"x"}]},"_section_order":{"blocks":[{"content":"x"}]}})", false},
        {R"({"english_cache":{"markdown":"<think>"},"markdown":"fine"})", true},
    };
    for (const auto& c : cases) EXPECT_EQ(summary_is_renderable(Json::parse(c.json)), c.renderable) << c.json;
}

TEST(SummaryShapes, RedactionRemovesFlaggedReasoningAndClosedThinkBlocks) {
    // With the flag already set, the reasoning field is dropped.
    EXPECT_EQ(redact_flagged_reasoning(Json::parse(R"({"reasoning":"r","reasoning_stripped":true,"markdown":"a"})")).dump(),
              R"({"reasoning_stripped":true,"markdown":"a"})");
    // Without the flag the reasoning field stays. The think block is cut from the markdown, and
    // that cut sets the flag, added as the last key.
    EXPECT_EQ(redact_flagged_reasoning(Json::parse(R"({"reasoning":"r","markdown":"<think>x</think>ok"})")).dump(),
              R"({"reasoning":"r","markdown":"ok","reasoning_stripped":true})");
    // The nested cache is cleaned too, but the flag goes on the outer object.
    EXPECT_EQ(redact_flagged_reasoning(Json::parse(R"({"english_cache":{"markdown":"<think>x</think>e"}})")).dump(),
              R"({"english_cache":{"markdown":"e"},"reasoning_stripped":true})");
    // A value that is not an object comes back unchanged.
    EXPECT_EQ(redact_flagged_reasoning(Json::parse(R"([1])")).dump(), "[1]");
}

TEST_F(SummaryJob, SavedSummariesAndContexts) {
    EXPECT_EQ(api_save_meeting_summary(state(), "m1", Json::parse(R"({"markdown":" "})")).error(), NOT_RENDERABLE);
    // The meeting exists and the markdown is fine, but no run has yet created a summary row to
    // update. After the run below the same kind of save succeeds.
    EXPECT_EQ(api_save_meeting_summary(state(), "m1", Json::parse(R"({"markdown":"x"})")).error(),
              "Meeting not found or can't convert the json");
    configure_custom_endpoint();
    ASSERT_TRUE(start(args()));
    finish_jobs();
    EXPECT_EQ(api_save_meeting_summary(state(), "m1", Json::parse(R"({"markdown":"edited"})")).value().dump(),
              R"({"message":"Meeting summary saved successfully"})");
    EXPECT_EQ(poll()["data"]["markdown"], "edited");

    // A known meeting without a context answers an empty string, an unknown one an error.
    EXPECT_EQ(api_get_meeting_summary_context(state(), "m1").value(), "");
    EXPECT_EQ(api_get_meeting_summary_context(state(), "zz").error(), "Meeting not found");
    EXPECT_EQ(api_save_meeting_summary_context(state(), "zz", "x").error(), "Meeting not found");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM meeting_summary_context"), "0");
    EXPECT_EQ(api_save_meeting_summary_context(state(), "m1", std::string(12001, 'a')).error(),
              "Summary context is too long. Use at most 12000 characters.");
    // Spaces and the newline are stored as given, without trimming.
    ASSERT_TRUE(api_save_meeting_summary_context(state(), "m1", " Ana is the host.\n"));
    EXPECT_EQ(api_get_meeting_summary_context(state(), "m1").value(), " Ana is the host.\n");
    // Saving an empty context keeps the row, as the count of 1 below shows; it does not delete it.
    ASSERT_TRUE(api_save_meeting_summary_context(state(), "m1", ""));
    EXPECT_EQ(api_get_meeting_summary_context(state(), "m1").value(), "");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM meeting_summary_context"), "1");
    // Deleting the meeting takes its context row along through the foreign key.
    exec("DELETE FROM meetings WHERE id = 'm1'");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM meeting_summary_context"), "0");
}

TEST_F(SummaryJob, CommandsAreRegisteredWithTheirArguments) {
    auto idle = qv::test::call_command(table, *app, "api_get_summary", {{"meetingId", "m1"}});
    ASSERT_TRUE(idle.ok) << idle.text;
    // A meeting without any run answers "idle" with its own title, and the text comparison fixes
    // the key order too.
    EXPECT_EQ(idle.text,
              R"({"status":"idle","meetingName":"Untitled","meeting_id":"m1","start":null,"end":null,"data":null,"error":null})");
    auto context = qv::test::call_command(table, *app, "api_save_meeting_summary_context",
                                          {{"meetingId", "m1"}, {"context", "c"}});
    EXPECT_TRUE(context.ok) << context.text;
    // The answer is JSON text, so a plain string arrives with its quotes.
    EXPECT_EQ(qv::test::call_command(table, *app, "api_get_meeting_summary_context", {{"meetingId", "m1"}}).text,
              R"("c")");
}

}  // namespace
