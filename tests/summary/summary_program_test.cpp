// Meeting summaries in the real program, headless, against the fake custom endpoint: a run polled
// from pending to completed, a held run cancelled, and a held run whose program is killed, read
// after a restart as interrupted with the previous report. The program emits no progress events,
// so outcomes are learned as the page learns them: by polling api_get_summary. A stored key goes only
// to the server it was stored for, whatever endpoint a call or a later save names.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "fakes/ai_provider_server.hpp"
#include "support/headless_program.hpp"
#include "support/secret_service.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using qv::fakes::AiProviderServer;
using qv::fakes::Reply;
using qv::test::HeadlessProgram;

// No assertion compares against this text: what the tests look for in a finished report comes from
// REPORT, which the fake endpoint answers.
const std::string TRANSCRIPT =
    "[00:01] [Ana (S1)] Good morning everyone, yesterday I finished the release notes for the new version.\n"
    "[00:09] [Ben (S2)] Today I will review the deployment checklist and fix the failing login test.\n";
// The level-one heading is expected to become the meeting's name and to be cut from the stored
// markdown, while the bullet has to survive in it.
const std::string REPORT = "# Weekly sync\n\n## Updates\n- Ana finished the release notes.\n";
// The tests save "/custom" on the fake's address as the endpoint, and the program itself adds
// "/chat/completions". Replies are scripted under the joined path.
const std::string PATH = "/custom/chat/completions";

// Polls until the run is no longer pending.
Json settled(const HeadlessProgram& app, const std::string& id) {
    Json answer;
    // 600 rounds of 100 ms give a run about a minute. After that the last answer, still pending,
    // goes back to the caller, whose check of the status then fails and prints it.
    for (int i = 0; i < 600; ++i) {
        answer = app.result("api_get_summary", {{"meetingId", id}});
        // An answer without a status ends the polling too: operator[] on a non-const object adds
        // the missing key as null, which differs from "pending".
        if (answer["status"] != "pending") return answer;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return answer;
}

// Three runs on one meeting build on each other: the first leaves a report, the second is
// cancelled and the third is killed, and after each of the last two that first report must still
// be there.
TEST(SummaryInProgram, CompletedCancelledAndInterruptedRuns) {
    // Both program instances get this folder as their data home, so the second one finds the
    // database the first one left.
    const fs::path data_home = qv::test::make_temp_dir("xdg-data");
    AiProviderServer fake;
    auto first = AiProviderServer::chat(REPORT);
    first.delay = std::chrono::seconds(3);  // long enough to see the run pending
    // If this reply ever got through, its text would replace the first report and the later
    // comparisons with `report` would fail. Ten minutes is far beyond the minute settled() waits,
    // so a run seen to end did not end by being answered.
    auto held = AiProviderServer::chat("# Never\n\n- x\n");
    held.delay = std::chrono::minutes(10);  // released at the end
    // Replies are scripted in the order of the runs. The third run has no entry of its own, yet
    // the kill below needs it to be still unanswered.
    fake.script(PATH, {first, held});
    qv::test::ProgramOptions options;
    options.env = {{"XDG_DATA_HOME", data_home.string()}};
    // The id and the first report outlive the block, because the restarted program is asked about
    // the same meeting.
    std::string id;
    Json report;
    {
        // The inner block ends this instance before the second one opens the same data folder.
        HeadlessProgram app(options);
        ASSERT_NE(app.port(), 0) << app.log();
        // call() gives the status and the raw JSON body in one text, while result() gives parsed
        // JSON.
        ASSERT_EQ(app.call("initialize_fresh_database"), "200 null");
        ASSERT_EQ(app.call("api_save_custom_openai_config",
                           {{"endpoint", fake.base_url() + "/custom"}, {"apiKey", nullptr}, {"model", "m"}}).substr(0, 3),
                  "200");
        // The meeting is stored with no transcript lines, as each run brings its text in the
        // request. The title is a placeholder, so that the later retitling shows.
        id = app.result("api_save_transcript",
                        {{"meetingTitle", "Untitled"}, {"transcripts", Json::array()}})["meeting_id"];
        // One payload serves all three runs, so they differ only in what the fake does and how
        // they are ended.
        const Json run = {{"text", TRANSCRIPT}, {"model", "custom-openai"}, {"modelName", "m"},
                          {"meetingId", id},    {"templateId", "standard_meeting"}};

        const Json started = app.result("api_process_transcript", run);
        ASSERT_EQ(started["message"], "Summary generation started") << started.dump();
        // Kept for two uses: the finished answer must carry it as "start", and later it stands for
        // a run that is over.
        const std::string pid = started["process_id"];
        EXPECT_EQ(app.result("api_get_summary", {{"meetingId", id}})["status"], "pending");
        const Json done = settled(app, id);
        ASSERT_EQ(done["status"], "completed") << done.dump() << app.log();
        EXPECT_EQ(done["start"], pid);
        // The meeting is retitled just after the completed row is written.
        ASSERT_TRUE(app.program().wait_log("Summary saved successfully for meeting_id: " + id)) << app.log();
        EXPECT_EQ(app.result("api_get_summary", {{"meetingId", id}})["meetingName"], "Weekly sync");
        // The whole data object is kept, not just the markdown, so any change to it by a cancelled
        // or interrupted run shows.
        report = done["data"];
        const std::string markdown = report["markdown"];
        // The heading has moved into the meeting name, so it must not appear a second time in the
        // body.
        EXPECT_EQ(markdown.find("# Weekly sync"), std::string::npos) << markdown;
        EXPECT_NE(markdown.find("Ana finished the release notes."), std::string::npos) << markdown;

        const std::string second = app.result("api_process_transcript", run)["process_id"];
        // The count is cumulative and each run here makes one request, so 2 means the second run
        // has reached the endpoint and is waiting there. Cancelling earlier would not test a
        // request in flight.
        ASSERT_TRUE(fake.wait_for_requests(2, std::chrono::seconds(60)));
        // The first run's id must not stop the second run, although both belong to the same
        // meeting. That is no error: the answer is 200 with cancelled false.
        EXPECT_EQ(app.call("api_cancel_summary", {{"meetingId", id}, {"processId", pid}}),
                  R"(200 {"cancelled":false,"meeting_id":")" + id +
                      R"(","message":"No active summary generation to cancel"})");
        // An id that cannot be one at all is refused with 400, unlike the well-formed but finished
        // id above.
        EXPECT_EQ(app.call("api_cancel_summary", {{"meetingId", id}, {"processId", "abc"}}),
                  R"(400 "Invalid summary process ID")");
        EXPECT_EQ(app.call("api_cancel_summary", {{"meetingId", id}, {"processId", second}}),
                  R"(200 {"cancelled":true,"meeting_id":")" + id +
                      R"(","message":"Summary generation cancelled successfully"})")
            << app.log();
        const Json cancelled = settled(app, id);
        EXPECT_EQ(cancelled["status"], "cancelled") << cancelled.dump() << "\n" << app.log();
        EXPECT_EQ(cancelled["error"], "Generation was cancelled by user");
        // Cancelling keeps the previous report. ordered_json compares objects as sequences, so the
        // order of the keys has to match as well.
        EXPECT_EQ(cancelled["data"], report);
        // The next run uses the same meeting, so it starts only after the cancelled run's cleanup
        // has been logged.
        EXPECT_TRUE(app.program().wait_log("Cleaned up cancellation token for meeting: " + id)) << app.log();

        app.result("api_process_transcript", run);
        // Wait until the third run is at the endpoint, so that the kill lands in the middle of it.
        // SIGKILL cannot be caught, so the program has no chance to record how the run ended.
        ASSERT_TRUE(fake.wait_for_requests(3, std::chrono::seconds(60)));
        ::kill(app.program().pid(), SIGKILL);
        // A death by signal is reported the way a shell does it: 128 + 9 = 137.
        EXPECT_EQ(app.program().wait_for(std::chrono::seconds(30)), 128 + SIGKILL);
    }
    {
        // The same options lead to the same data folder. The database is not initialised again, as
        // the old rows are what is examined.
        HeadlessProgram app(options);
        ASSERT_NE(app.port(), 0) << app.log();
        // No polling here: the first answer after the start must already show the run as failed,
        // not as pending.
        const Json after = app.result("api_get_summary", {{"meetingId", id}});
        EXPECT_EQ(after["status"], "failed");
        EXPECT_EQ(after["error"], "Summary generation was interrupted. Generate the summary again.");
        EXPECT_EQ(after["data"], report);
    }
    // Lets go of the replies that are still held for ten minutes.
    fake.release();
}

// The Authorization headers two fakes received, one text per request ("-" for none).
std::vector<std::string> authorizations(const AiProviderServer& fake) {
    std::vector<std::string> out;
    // "-" keeps a missing header apart from one that is present without a key, which reads
    // "Bearer".
    for (const auto& r : fake.requests()) out.push_back(r.header("Authorization").value_or("-"));
    return out;
}

TEST(SummaryInProgram, AStoredKeyGoesOnlyToTheServerItWasStoredFor) {
    using Strings = std::vector<std::string>;
    // Eight bullets, the text api_get_api_key answers instead of a stored key. Sent back as the
    // key, it means "use the one you have".
    const std::string MASK = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
    // The quotes inside the raw string belong to the expected text, since the body of the answer
    // is a JSON string.
    const std::string OTHER_ENDPOINT =
        R"("The saved API key belongs to another endpoint. Enter the API key for this endpoint.")";
    // Declared before the fakes and the program, so it is destroyed after them and the keyring
    // lasts as long as the program runs.
    qv::test::PrivateSecretService keyring;
    ASSERT_TRUE(keyring.ready()) << keyring.error();
    AiProviderServer stored;  // the server the keys are stored for
    AiProviderServer other;   // another one a call or a save names later
    // Both servers answer with the same report, so a completed summary does not tell which one was
    // asked. Only the recorded headers do.
    stored.script(PATH, {AiProviderServer::chat(REPORT)});
    other.script(PATH, {AiProviderServer::chat(REPORT)});
    // The Ollama model's context, which the summary asks for first (without a header).
    other.script("/api/show",
                 {Reply{200,
                        R"({"modelfile":"FROM x","details":{"family":"llama","parameter_size":"8B"},)"
                        R"("model_info":{"llama.context_length":32768}})",
                        "application/json",
                        {},
                        {},
                        0,
                        {}}});
    HeadlessProgram app;
    ASSERT_NE(app.port(), 0) << app.log();
    ASSERT_EQ(app.call("initialize_fresh_database"), "200 null");
    const std::string id = app.result(
        "api_save_transcript", {{"meetingTitle", "Untitled"}, {"transcripts", Json::array()}})["meeting_id"];
    // All summaries use one meeting. A new run must therefore read as pending once
    // api_process_transcript has answered, or settled() would take the previous run's end for this
    // one's.
    auto summarise = [&](const std::string& provider) {
        const Json run = {{"text", TRANSCRIPT},
                          {"model", provider},
                          {"modelName", "m"},
                          {"meetingId", id},
                          {"templateId", "standard_meeting"}};
        app.result("api_process_transcript", run);
        const Json done = settled(app, id);
        // Any other end returns the whole answer, so a failing comparison shows the error.
        return done["status"] == "completed" ? std::string("completed") : done.dump();
    };
    auto save_custom = [&](const std::string& endpoint, const Json& key) {
        return app.call("api_save_custom_openai_config",
                        {{"endpoint", endpoint}, {"apiKey", key}, {"model", "m"}});
    };
    // Same payload as a save, but nothing is stored: after a test with "sk-typed", a test with the
    // mask still sends "sk-stored".
    auto test_custom = [&](const std::string& endpoint, const Json& key) {
        return app.call("api_test_custom_openai_connection",
                        {{"endpoint", endpoint}, {"apiKey", key}, {"model", "m"}});
    };
    auto save_ollama = [&](const AiProviderServer& at, const Json& key) {
        return app.call("api_save_model_config", {{"provider", "ollama"},
                                                  {"model", "m"},
                                                  {"whisperModel", "large-v3"},
                                                  {"apiKey", key},
                                                  {"ollamaEndpoint", at.base_url()}});
    };
    // Both stored keys contain "stored" and the typed one does not, which is what the last loop of
    // the test relies on.
    ASSERT_EQ(save_custom(stored.base_url() + "/custom", "sk-stored").substr(0, 3), "200") << app.log();
    ASSERT_EQ(save_ollama(stored, "ol-stored").substr(0, 3), "200") << app.log();
    ASSERT_EQ(app.result("api_get_api_key", {{"provider", "ollama"}}), MASK);

    struct Case {
        const char* what;
        std::function<std::string()> act;
        std::string answer;  // its status, or the whole answer when it starts with 4
        // An empty list means that the server got no request at all, not merely none with a key.
        Strings to_stored;   // the Authorization headers each server got meanwhile
        Strings to_other;
    };
    // The order matters, as each case starts from the settings the ones before it left. The
    // refused save leaves the old endpoint and key in use, so the next summary still sends
    // "sk-stored". The save without a key drops the stored one, so a later test of the first
    // server with the mask sends no header.
    const std::vector<Case> cases = {
        {"test of another endpoint with the mask",
         [&] { return test_custom(other.base_url() + "/custom", MASK); },
         "400 " + OTHER_ENDPOINT,
         {},
         {}},
        {"test of another endpoint with its own key",
         [&] { return test_custom(other.base_url() + "/custom", "sk-typed"); },
         "200",
         {},
         {"Bearer sk-typed"}},
        {"test of the stored server under another path with the mask",
         [&] { return test_custom(stored.base_url() + "/v1", MASK); },
         "200",
         {"Bearer sk-stored"},
         {}},
        {"save of another endpoint with the mask",
         [&] { return save_custom(other.base_url() + "/custom", MASK); },
         "400 " + OTHER_ENDPOINT,
         {},
         {}},
        {"summary after the refused save",
         [&] { return summarise("custom-openai"); },
         "completed",
         {"Bearer sk-stored"},
         {}},
        {"save of the stored server with the mask",
         [&] { return save_custom(stored.base_url() + "/custom", MASK); },
         "200",
         {},
         {}},
        {"summary keeps the key there",
         [&] { return summarise("custom-openai"); },
         "completed",
         {"Bearer sk-stored"},
         {}},
        {"save of another endpoint without a key",
         [&] { return save_custom(other.base_url() + "/custom", nullptr); },
         "200",
         {},
         {}},
        // The header goes with every summary request; with no key it is the word alone (the fake
        // reads it without the blank after it).
        {"summary there has no key", [&] { return summarise("custom-openai"); }, "completed", {}, {"Bearer"}},
        {"test of the first server with the mask: no key is stored any more",
         [&] { return test_custom(stored.base_url() + "/custom", MASK); },
         "200",
         {"-"},
         {}},
        {"Ollama moved with the mask", [&] { return save_ollama(other, MASK); }, "200", {}, {}},
        {"Ollama summary there", [&] { return summarise("ollama"); }, "completed", {}, {"-", "Bearer"}},
    };
    // How many requests of each server earlier cases have accounted for. When the summary without
    // a key runs, `other` has already had the "sk-typed" test, so the slice starts at 1 and holds
    // just "Bearer".
    std::size_t seen_stored = 0, seen_other = 0;
    for (const auto& c : cases) {
        const std::string answer = c.act();
        // Refusals are compared in full, so the message counts. Otherwise only the beginning is:
        // "200" matches whatever body follows it.
        if (c.answer.starts_with("4"))
            EXPECT_EQ(answer, c.answer) << c.what;
        else
            EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << c.what << ": " << answer;
        auto at_stored = authorizations(stored);
        auto at_other = authorizations(other);
        // The slices must be equal, so an extra request fails the case as surely as a wrong key.
        EXPECT_EQ(Strings(at_stored.begin() + static_cast<std::ptrdiff_t>(seen_stored), at_stored.end()),
                  c.to_stored)
            << c.what;
        EXPECT_EQ(Strings(at_other.begin() + static_cast<std::ptrdiff_t>(seen_other), at_other.end()),
                  c.to_other)
            << c.what;
        // Moved on even when a check failed, so one case's requests are not charged to the next.
        seen_stored = at_stored.size();
        seen_other = at_other.size();
    }
    // The cases look at Authorization alone. This goes through every header the other server
    // received, in case a stored key travelled under another name.
    for (const auto& r : other.requests())
        for (const auto& [name, value] : r.headers)
            EXPECT_EQ(value.find("stored"), std::string::npos) << name << " " << r.path;
}

}  // namespace
