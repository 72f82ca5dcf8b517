// The streaming recognition client against the fake server, in process: where the server's files
// are found, the start and its ready check, the line channel both ways, the status record and the
// two command bodies.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <future>
#include <string>

#include "audio/engine_lifecycle_lock.hpp"
#include "support/stderr_capture.hpp"
#include "voxtral_engine/engine.hpp"
#include "voxtral_engine/fake_server.hpp"
#include "voxtral_engine/pinned.hpp"

namespace qv::voxtral_engine {
namespace {

using nlohmann::json;
using qv::test::FakeSepharune;
using qv::test::process_exists;

// Gives each test a clean start. The running helper, the environment variables, the server folder,
// the ready wait and the recording flag belong to the process, so one test would otherwise change
// the next.
class VoxtralEngine : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("QUORVANTELIX_SEPHARUNE");
        ::unsetenv("QUORVANTELIX_VOXTRAL_PYTHON");
        // The folder is new and empty, so a test that sets up no fake finds no server files.
        set_development_server_folder(qv::test::make_temp_dir("no-server"));
        // The wait is set again because the test of bad first lines shortens it for its silent
        // server.
        set_ready_wait(std::chrono::seconds(60));
    }
    void TearDown() override {
        // Ends a helper that the test left running, even after a failed assertion.
        shutdown();
        audio::IS_RECORDING.store(false);
    }

    // The next value of a subscriber, failing the test when none comes.
    static Json next(BroadcastReceiver<Json>& rx) {
        // The limit is generous and is reached only when no value comes; the caller then gets a
        // null value and can still leave its loop.
        auto item = rx.recv_for(std::chrono::seconds(30));
        EXPECT_EQ(item.status, BroadcastStatus::Value);
        return item.value.value_or(Json());
    }
};

// Builds the full expected status. Callers compare the dumped text, so the order of the keys
// counts as well as their values.
Json status_with(const char* state, bool available, bool ready, unsigned delay, Json error) {
    return Json{{"available", available},
                {"ready", ready},
                {"state", state},
                {"model_id", std::string(MODEL_ID)},
                {"model_revision", std::string(MODEL_REVISION)},
                {"runtime_revision", std::string(RUNTIME_REVISION)},
                {"delay_ms", delay},
                {"error", error}};
}

TEST_F(VoxtralEngine, StatusReportsTheServerFilesAndThePinnedConstantsInKeyOrder) {
    // No server files means "unavailable", while files without a running process mean "stopped".
    // The delay is 480 before anything has started.
    EXPECT_EQ(voxtral_status().dump(), status_with("unavailable", false, false, 480, nullptr).dump());

    FakeSepharune with_provenance;
    with_provenance.set_env();
    EXPECT_EQ(voxtral_status().dump(), status_with("stopped", true, false, 480, nullptr).dump());

    // The argument false leaves out the provenance file, and that alone turns the state to
    // "unavailable".
    FakeSepharune without_provenance(false);
    without_provenance.set_env();
    EXPECT_EQ(voxtral_status()["state"], "unavailable");
    // The provenance file only decides `available`: the server still starts.
    auto prepared = voxtral_prepare(480);
    ASSERT_TRUE(prepared) << prepared.error();
    // "available" describes the files and "ready" the process, so the two can disagree.
    EXPECT_EQ(prepared->dump(), status_with("ready", false, true, 480, nullptr).dump());
}

// Without variables both paths come from the development folder. A script variable moves the
// interpreter along with it, since that is looked up in .venv beside the script, and the
// interpreter's own variable overrides this.
TEST_F(VoxtralEngine, HelperPathsTakeSetVariablesEvenWhenEmpty) {
    const auto dev = qv::test::make_temp_dir("dev");
    set_development_server_folder(dev);
    EXPECT_EQ(helper_paths().script, dev / "server.py");
    EXPECT_EQ(helper_paths().interpreter, dev / ".venv/bin/python");

    ::setenv("QUORVANTELIX_SEPHARUNE", "/opt/s/run.py", 1);
    EXPECT_EQ(helper_paths().script, "/opt/s/run.py");
    EXPECT_EQ(helper_paths().interpreter, "/opt/s/.venv/bin/python");
    ::setenv("QUORVANTELIX_VOXTRAL_PYTHON", "/usr/bin/python3", 1);
    EXPECT_EQ(helper_paths().interpreter, "/usr/bin/python3");

    ::setenv("QUORVANTELIX_SEPHARUNE", "", 1);
    // A variable that is set but empty still counts as set: the path becomes empty instead of
    // falling back to the development folder, and the start fails as not prepared.
    EXPECT_EQ(helper_paths().script, "");
    auto failed = ensure_ready(480);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), NOT_PREPARED_MESSAGE);
}

// At most one helper runs at a time, and its delay decides whether a request reuses it or replaces
// it.
TEST_F(VoxtralEngine, PrepareStartsOneProcessPerDelayAndReplacesItForAnother) {
    FakeSepharune fake;
    fake.set_env();
    auto first = voxtral_prepare(480);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["ready"], true);
    EXPECT_EQ((*first)["state"], "ready");
    EXPECT_EQ((*first)["delay_ms"], 480);
    auto records = fake.records();
    ASSERT_EQ(records.size(), 1u);
    // The delay is passed on the command line, so a running process cannot change it; another
    // delay needs another process.
    EXPECT_EQ(records[0]["argv"],
              json::array({fake.script.string(), "--delay-ms", "480", "--encoder-batch-ms", "320"}));

    ASSERT_TRUE(voxtral_prepare(480));
    ASSERT_EQ(fake.pids().size(), 1u) << "the same delay starts nothing";
    const int old_pid = fake.pids()[0];

    // 500 is not an accepted delay. It must be refused before the running helper is touched, which
    // the next two checks confirm.
    auto bad = voxtral_prepare(500);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), BAD_DELAY_MESSAGE);
    EXPECT_TRUE(current_helper() && current_helper()->alive());
    EXPECT_TRUE(process_exists(old_pid));

    // The server must announce the delay it was asked for. Without this new ready line the fake
    // would not confirm 960, and the start would fail as a mismatch.
    fake.write(json{{"first", FakeSepharune::ready_line(960)}});
    auto replaced = voxtral_prepare(960);
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ((*replaced)["delay_ms"], 960);
    ASSERT_EQ(fake.pids().size(), 2u);
    EXPECT_FALSE(process_exists(old_pid)) << "the 480 ms process was killed and reaped";
    EXPECT_EQ(fake.records()[1]["argv"][2], "960");

    // A new delay with the server's files gone leaves the slot empty.
    ::setenv("QUORVANTELIX_SEPHARUNE", (fake.dir / "missing.py").c_str(), 1);
    // The pid is saved before the failing call to show that the old process ends although no new
    // one can take its place.
    const int second_pid = fake.pids()[1];
    auto gone = ensure_ready(480);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), NOT_PREPARED_MESSAGE);
    EXPECT_EQ(current_helper(), nullptr);
    EXPECT_FALSE(process_exists(second_pid));
}

TEST_F(VoxtralEngine, PrepareRefusesWhileRecordingWithoutWaitingForTheEngineLock) {
    FakeSepharune fake;
    fake.set_env();
    // Both obstacles are in place before the call: the recording flag, which must cause the
    // refusal, and the engine lock, which would block a call that tried to take it first.
    audio::IS_RECORDING.store(true);
    auto held = audio::acquire_engine_lifecycle_lock();
    // The call runs on its own thread so that the test can put a limit on the wait.
    auto call = std::async(std::launch::async, [] { return voxtral_prepare(480); });
    ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "voxtral_prepare waited for the engine lock";
    auto refused = call.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), RECORDING_MESSAGE);
    // The refusal comes before any process is started.
    EXPECT_TRUE(fake.pids().empty());
}

TEST_F(VoxtralEngine, FirstLinesThatAreNotAnAcceptableReadyValueFailTheStart) {
    // Starts from a ready line that would be accepted and changes one key, so the failure can come
    // only from that key.
    auto ready_with = [](const char* key, json value) {
        json line = FakeSepharune::ready_line();
        line[key] = std::move(value);
        return json{{"first", line}};
    };
    struct Case {
        const char* name;
        json scenario;
        std::string error;  // exact, or a prefix when it ends in "…"
    };
    // A mismatch covers wrong types as well as wrong values: protocol 1.0 is not the integer 1,
    // and the text "16000" is not a number. An error line passes on its message even when that is
    // empty; the general text is used only when the key is absent.
    const std::vector<Case> cases = {
        {"protocol written 1.0", {{"first_raw", R"({"type":"ready","protocol":1.0})"}}, MISMATCH_MESSAGE},
        {"protocol 1.0 in a full ready line", ready_with("protocol", 1.0), MISMATCH_MESSAGE},
        {"sample rate as a string", ready_with("sample_rate", "16000"), MISMATCH_MESSAGE},
        {"another delay", ready_with("delay_ms", 960), MISMATCH_MESSAGE},
        {"another model", ready_with("model_id", "someone/else"), MISMATCH_MESSAGE},
        {"no rollover", ready_with("continuous_rollover", false), MISMATCH_MESSAGE},
        {"unknown type", {{"first", {{"type", "hello"}}}}, MISMATCH_MESSAGE},
        {"error without message", {{"first", {{"type", "error"}}}}, "Voxtral startup failed"},
        {"error with empty message", {{"first", {{"type", "error"}, {"message", ""}}}}, ""},
        {"error with message", {{"first", {{"type", "error"}, {"message", "no GPU"}}}}, "no GPU"},
        {"closed output", {{"startup", "close"}}, "Voxtral exited before loading its model."},
        {"not JSON", {{"first_raw", "loading..."}}, "Invalid Voxtral readiness: …"},
        {"empty line", {{"first_raw", ""}}, "Invalid Voxtral readiness: …"},
        {"silence", {{"startup", "silence"}}, "Voxtral model startup timed out."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the silent fake waits out the limit; the others answer long before a slow start ends.
        const bool silent = c.scenario.value("startup", "") == "silence";
        // The silent server has to run into the limit, so its limit is short.
        set_ready_wait(silent ? std::chrono::milliseconds(1500) : std::chrono::milliseconds(60'000));
        FakeSepharune fake;
        fake.set_env();
        fake.write(c.scenario);
        auto started = ensure_ready(480);
        ASSERT_FALSE(started);
        const std::string ellipsis = "…";
        if (c.error.size() >= ellipsis.size() && c.error.ends_with(ellipsis)) {
            // The ellipsis takes three bytes in UTF-8; its size() removes all of them, where
            // cutting a single char would leave a broken prefix.
            const std::string prefix = c.error.substr(0, c.error.size() - ellipsis.size());
            EXPECT_TRUE(started.error().starts_with(prefix)) << started.error();
            EXPECT_GT(started.error().size(), prefix.size()) << "the parser's message follows";
        } else {
            EXPECT_EQ(started.error(), c.error);
        }
        // A failed start must install no helper, or the next request might reuse it.
        EXPECT_EQ(current_helper(), nullptr);
        // One pid shows that the server really ran and was not retried.
        ASSERT_EQ(fake.pids().size(), 1u);
        EXPECT_FALSE(process_exists(fake.pids()[0])) << "the attempt left its process behind";
    }
}

TEST_F(VoxtralEngine, ABadLineAfterReadyEndsTheProcessAndTellsSubscribers) {
    // An empty line is no more acceptable than text that is not JSON.
    for (const char* raw : {"not json", ""}) {
        SCOPED_TRACE(std::string("line: '") + raw + "'");
        FakeSepharune fake;
        fake.set_env();
        // The bad line is sent as the answer to "start", so the ready check passes first and the
        // reader meets the line later.
        fake.write(json{{"replies", {{"start", json::array({{{"raw", raw}}})}}}});
        ASSERT_TRUE(ensure_ready(480));
        auto helper = current_helper();
        // The subscription must come before the command, since values sent earlier do not reach a
        // new subscriber.
        auto rx = helper->subscribe();
        ASSERT_TRUE(helper->command(json{{"type", "start"}, {"session_id", "s1"}}));

        Json first = next(rx);
        EXPECT_EQ(first["type"], "error");
        EXPECT_TRUE(first["message"].get<std::string>().starts_with("Invalid Voxtral output: ")) << first;
        // The subscriber learns the cause first and then that the process is gone. The status
        // keeps the second message.
        EXPECT_EQ(next(rx), (Json{{"type", "error"}, {"message", EXITED_MESSAGE}}));

        const Json st = voxtral_status();
        EXPECT_EQ(st["state"], "error");
        EXPECT_EQ(st["error"], EXITED_MESSAGE);
        EXPECT_EQ(st["ready"], false);
        // Commands to a dead helper fail at once with their own message, even though the caller
        // still holds the handle.
        auto refused = helper->command(json{{"type", "audio"}});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), STOPPED_MESSAGE);

        // A dead handle is replaced even with the same delay; releasing it joined its reader,
        // which killed and reaped the process.
        helper.reset();
        // Clears the bad reply, so the second server follows the default behaviour.
        fake.write(json::object());
        ASSERT_TRUE(ensure_ready(480));
        EXPECT_EQ(fake.pids().size(), 2u);
        EXPECT_FALSE(process_exists(fake.pids()[0]));
        // The second server is alive and has the same delay; without this the next round would
        // reuse it and never start its own fake.
        shutdown();
    }
}

TEST_F(VoxtralEngine, ValuesReachEverySubscriberInOrderAndWritesAreCompactLines) {
    FakeSepharune fake;
    fake.set_env();
    // "start" is answered with a fixed value and then with the received command itself, "finish"
    // with a final value followed by the exit of the process.
    fake.write(json{{"replies",
                     {{"start", json::array({{{"send", {{"type", "started"}, {"n", 1}}}}, {{"echo", true}}})},
                      {"finish",
                       json::array({{{"send",
                                      {{"type", "final"},
                                       {"session_id", "s1"},
                                       {"channel", "mic"},
                                       {"consumed_samples", 16000},
                                       {"inference_ms", 12.5}}}},
                                    {{"exit", 0}}})}}}});
    // Capturing starts before the helper does, so that the line logged for the final value cannot
    // be missed.
    qv::test::StderrCapture log;
    ASSERT_TRUE(ensure_ready(480));
    auto helper = current_helper();
    auto a = helper->subscribe();
    auto b = helper->subscribe();
    ASSERT_TRUE(helper->command(json{{"type", "start"}, {"session_id", "é 1"}, {"channel", "mic"}}));
    for (auto* rx : {&a, &b}) {
        EXPECT_EQ(next(*rx), (Json{{"n", 1}, {"type", "started"}}));
        // The second value is the echoed command, which shows that the non-ASCII session id
        // survives the way to the server and back.
        EXPECT_EQ(next(*rx)["session_id"], "é 1");
    }
    ASSERT_TRUE(helper->command(json{{"type", "finish"}}));
    EXPECT_EQ(next(a)["type"], "final");
    // The line is looked up right after the final value arrives, so it has to be written before
    // the value is passed on. context_count is absent from that value and is logged as null.
    EXPECT_NE(log.text().find("INFO  quorvantelix_latency] voxtral_final session=\"s1\" channel=\"mic\" "
                              "consumed_samples=16000 context_count=null inference_ms=12.5"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(next(a)["message"], EXITED_MESSAGE);
    EXPECT_EQ(fake.lines_read(),
              (std::vector<std::string>{R"({"channel":"mic","session_id":"é 1","type":"start"})",
                                        R"({"type":"finish"})"}));
}

TEST_F(VoxtralEngine, ALaggingSubscriberIsToldItLostValues) {
    BroadcastSender<Json> tx(BROADCAST_CAPACITY);
    EXPECT_FALSE(tx.send(Json(0))) << "nobody is subscribed";
    auto rx = tx.subscribe();
    // 130 values exceed the buffer by 2: the oldest two, 0 and 1, are lost, and the subscriber
    // hears of the loss before it gets the next value.
    for (int i = 0; i < 130; ++i) ASSERT_TRUE(tx.send(Json(i)));
    auto lagged = rx.recv_for(std::chrono::seconds(1));
    ASSERT_EQ(lagged.status, BroadcastStatus::Lagged);
    EXPECT_EQ(lagged.missed, 2u);
    // Reading goes on with the oldest value still kept, which is 2.
    EXPECT_EQ(*rx.recv_for(std::chrono::seconds(1)).value, 2);
}

// The fake stops reading its input after the ready line until SIGUSR1; lines over 64 KiB fill the
// pipe, so the writer stays blocked on the first one it takes.
TEST_F(VoxtralEngine, AStalledServerFailsCommandsAfterTheWaitAndCancelsJumpTheQueue) {
    FakeSepharune fake;
    fake.set_env();
    // The paused fake reads no commands until it is signalled. Its reply to "flush" later serves
    // as the mark that the whole queue has been read.
    fake.write(json{{"pause", true}, {"replies", {{"flush", json::array({{{"send", {{"type", "flushed"}}}}})}}}});
    ASSERT_TRUE(ensure_ready(480));
    auto helper = current_helper();
    auto rx = helper->subscribe();
    const std::string big(100 * 1024, 'x');
    // Counts accepted commands only. It is also the number written into each one, so the first
    // audio line carries 0.
    std::size_t queued = 0;
    {
        SessionLease lease(helper);
        // When the lease ends, it sends one "cancel" for each session still in this set.
        lease.open_sessions = {"a", "b", "c"};
        // The command channel fills; once the writer has taken one line it stays blocked on it, so
        // of two more sends at least one waits out the limit.
        for (; queued < COMMAND_CAPACITY; ++queued)
            ASSERT_TRUE(helper->command(json{{"type", "audio"}, {"n", queued}, {"pcm", big}})) << queued;
        std::optional<std::string> stalled;
        // The second try is needed because the writer may have taken one line from the channel,
        // which leaves room for one more.
        for (int extra = 0; extra < 2 && !stalled; ++extra) {
            auto sent = helper->command(json{{"type", "audio"}, {"n", queued}, {"pcm", big}});
            if (sent)
                ++queued;
            else
                stalled = sent.error();
        }
        ASSERT_TRUE(stalled.has_value());
        // A send that times out reports the stall but does not end the process by itself.
        EXPECT_EQ(*stalled, STALLED_MESSAGE);
        EXPECT_TRUE(helper->alive()) << "the caller decides to stop";
    }
    EXPECT_TRUE(helper->alive()) << "three cancellations fit the priority channel";
    // Wakes the fake, which then reads what the pipe and both channels still hold.
    ASSERT_EQ(::kill(fake.pids()[0], SIGUSR1), 0);
    // Room again once the fake reads: the flush goes behind everything queued.
    ASSERT_TRUE(helper->command(json{{"type", "flush"}}));
    for (;;) {
        auto v = next(rx);
        // A null value means that next() ran out of time; leaving here keeps a failed test from
        // looping forever.
        if (v.is_null() || v["type"] == "flushed") break;
    }
    const auto lines = fake.lines_read();
    // The accepted audio lines, three cancellations and the flush. The command that timed out must
    // not appear.
    ASSERT_EQ(lines.size(), queued + 3 + 1);
    std::vector<std::size_t> cancels;
    // Starts one past the last index, so the comparison below stays defined if the line is not
    // found.
    std::size_t second_audio = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto v = json::parse(lines[i]);
        if (v["type"] == "cancel") cancels.push_back(i);
        if (v["type"] == "audio" && v["n"] == 1) second_audio = i;
    }
    ASSERT_EQ(cancels.size(), 3u);
    for (auto i : cancels) EXPECT_LT(i, second_audio) << "a cancellation waited behind queued commands";
    EXPECT_EQ(lines[cancels[0]], R"({"session_id":"a","type":"cancel"})");
    EXPECT_EQ(lines.back(), R"({"type":"flush"})");
}

TEST_F(VoxtralEngine, AFullPriorityChannelAbandonsTheProcess) {
    FakeSepharune fake;
    fake.set_env();
    // With the server paused, nothing it does can help to work off the cancellations.
    fake.write(json{{"pause", true}});
    ASSERT_TRUE(ensure_ready(480));
    auto helper = current_helper();
    {
        SessionLease lease(helper);
        // The <= makes one session more than the channel has places for.
        for (int i = 0; i <= static_cast<int>(PRIORITY_CAPACITY); ++i)
            lease.open_sessions.insert("s" + std::to_string(i));
    }
    EXPECT_FALSE(helper->alive());
    // Giving up the process this way records no error, so the status reads "stopped" and not
    // "error" as it does after a bad line.
    EXPECT_EQ(helper->last_error(), std::nullopt);
    EXPECT_EQ(voxtral_status()["state"], "stopped");
    EXPECT_EQ(voxtral_status()["error"], nullptr);
    const int old_pid = fake.pids()[0];
    // Gives up the test's own reference before the new start, as the check below expects the old
    // process to be gone.
    helper.reset();
    ASSERT_TRUE(ensure_ready(480));
    ASSERT_EQ(fake.pids().size(), 2u) << "the same delay starts a new process";
    EXPECT_FALSE(process_exists(old_pid));
}

TEST_F(VoxtralEngine, ShutdownKillsTheServerWithoutWritingToIt) {
    FakeSepharune fake;
    fake.set_env();
    ASSERT_TRUE(ensure_ready(480));
    auto held = current_helper();  // a streaming task's reference does not keep the process
    shutdown();
    EXPECT_EQ(current_helper(), nullptr);
    EXPECT_FALSE(held->alive());
    EXPECT_FALSE(process_exists(fake.pids()[0]));
    // No farewell command is sent: the process is ended from outside and needs no cooperation from
    // a server that may be stuck.
    EXPECT_TRUE(fake.lines_read().empty());
    EXPECT_EQ(voxtral_status()["state"], "stopped");
}

}  // namespace
}  // namespace qv::voxtral_engine
