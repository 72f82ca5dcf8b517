// The local LLM server manager against the fake server: the lines on the pipes, the program
// search, starts and restarts, the reply errors, time limits, the watch loops and stopping.
#include "summary/summary_engine/sidecar.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <future>
#include <limits>
#include <regex>

#include "summary/summary_engine/sidecar_fixture.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qv::summary::summary_engine;
using qv::test::FakeServerEnv;
using qv::test::StderrWatch;

namespace {

// Runs SidecarManager against a fake server process and judges it by replies, process ids, the log
// on standard error and the fake's own entries. A typical test sets up FakeServerEnv, creates a
// manager, calls ensure_running, exchanges lines and shuts down. The environment has to be set
// before the manager is created and the child started, because it names the program and selects
// the fake's behaviour. Tests wait for log text to learn that a step has been reached, instead of
// sleeping. The model paths are only names here; no test creates the files.
const fs::path MODEL_A = "/models/summary/a.gguf";
const fs::path MODEL_B = "/models/summary/b.gguf";

// Keeps both watch loops out of a test's way after their first tick; a test about one loop
// shortens just that interval.
SidecarLimits quiet_limits() {
    SidecarLimits l;
    l.health_interval = 1h;  // only the first tick at once
    l.idle_interval = 1h;
    return l;
}

// Uses EXPECT because gtest's ASSERT macros return without a value, which a function with a result
// cannot do. A failed creation is recorded and yields null.
std::shared_ptr<SidecarManager> make_manager(SidecarLimits limits = quiet_limits()) {
    auto m = SidecarManager::create(limits);
    EXPECT_TRUE(m) << (m ? "" : m.error().message);
    return m ? *m : nullptr;
}

std::string generate_line(const std::string& prompt = "hello") {
    Request r;
    r.prompt = prompt;
    r.model_path = MODEL_A.string();
    return r.to_line();
}

// ---- lines ----

TEST(SidecarLines, RequestWritesEveryKeyInOrderWithNullsAndShortestFloats) {
    // Unset options are still written, as null, while the stop tokens become an empty list.
    Request empty;
    empty.prompt = "p";
    EXPECT_EQ(
        empty.to_line(),
        R"({"type":"generate","prompt":"p","max_tokens":null,"context_size":null,"model_path":null,)"
        R"("temperature":null,"top_k":null,"top_p":null,"presence_penalty":null,"frequency_penalty":null,)"
        R"("repeat_penalty":null,"penalty_last_n":null,"stop_tokens":[]})");

    // The values sit where a writer easily goes wrong: 4294967295 is the largest 32-bit unsigned
    // number and would turn negative if signed, 0.7f must not appear in its widened form
    // 0.699999988, and NaN, which JSON cannot express, becomes null.
    Request full;
    full.prompt = "a\"b\n";
    full.max_tokens = -1;
    full.context_size = 4294967295u;
    full.model_path = "/m.gguf";
    full.temperature = 0.7f;
    full.top_k = 20;
    full.top_p = 0.8f;
    full.presence_penalty = 0.3f;
    full.frequency_penalty = std::numeric_limits<float>::quiet_NaN();
    full.repeat_penalty = 1.05f;
    full.penalty_last_n = 256;
    full.stop_tokens = {"<|im_end|>", "x"};
    EXPECT_EQ(
        full.to_line(),
        R"({"type":"generate","prompt":"a\"b\n","max_tokens":-1,"context_size":4294967295,)"
        R"("model_path":"/m.gguf","temperature":0.7,"top_k":20,"top_p":0.8,"presence_penalty":0.3,)"
        R"("frequency_penalty":null,"repeat_penalty":1.05,"penalty_last_n":256,"stop_tokens":["<|im_end|>","x"]})");
}

TEST(SidecarLines, ResponseReadsBothVariantsAndRefusesEverythingElse) {
    // The text column holds the expected text of a response or the expected message of an error;
    // the loop picks the field by type.
    struct Case {
        const char* line;
        bool ok;
        Response::Type type;
        const char* text;
        std::optional<std::string> error;
    };
    // Key order is free, unknown keys are ignored and a null error counts as absent. A wrong type,
    // a missing required key or a repeated key refuses the whole line. A response may carry text
    // and an error at once, and the text is kept with its spaces and line break.
    const Case cases[] = {
        {R"({"type":"response","text":"  hi\n"})", true, Response::Type::Response, "  hi\n", std::nullopt},
        {R"({"text":"t","extra":1,"type":"response"})", true, Response::Type::Response, "t", std::nullopt},
        {R"({"type":"response","text":"t","error":null})", true, Response::Type::Response, "t", std::nullopt},
        {R"({"type":"response","text":"t","error":"bad"})", true, Response::Type::Response, "t", "bad"},
        {R"({"type":"error","message":"boom"})", true, Response::Type::Error, "boom", std::nullopt},
        {R"({"type":"pong"})", false, {}, "", std::nullopt},
        {R"({"type":"response"})", false, {}, "", std::nullopt},
        {R"({"type":"response","text":5})", false, {}, "", std::nullopt},
        {R"({"type":"response","text":"a","error":3})", false, {}, "", std::nullopt},
        {R"({"type":"error"})", false, {}, "", std::nullopt},
        {R"({"type":"response","text":"a","text":"b"})", false, {}, "", std::nullopt},
        {R"({"text":"a"})", false, {}, "", std::nullopt},
        {R"(["response"])", false, {}, "", std::nullopt},
        {"", false, {}, "", std::nullopt},
        {"not json", false, {}, "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = Response::parse(c.line);
        // An assertion, because the checks below dereference the result.
        ASSERT_EQ(r.has_value(), c.ok) << c.line;
        if (!c.ok) continue;
        EXPECT_EQ(r->type, c.type) << c.line;
        EXPECT_EQ(c.type == Response::Type::Error ? r->message : r->text, c.text) << c.line;
        EXPECT_EQ(r->error, c.error) << c.line;
    }
}

TEST(SidecarSettings, IdleTimeoutAcceptsOnlyPlainUnsignedNumbers) {
    // Anything unusable falls back to 300. The largest 64-bit value, 18446744073709551615, is
    // taken as it is, but one more gives 300 instead of wrapping or being clamped. A zero is a
    // real value, not a request for the default.
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"600", 600},
        {"+20", 20},
        {"0", 0},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", 300},
        {"-5", 300},
        {"abc", 300},
        {" 60", 300},
        {"60 ", 300},
        {"", 300},
        {"+", 300},
        {"1e3", 300},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_idle_timeout(text), want) << text;
    // Null is what getenv returns for an unset variable, and it gives the default too.
    EXPECT_EQ(parse_idle_timeout(nullptr), 300u);
}

// ---- program search ----

void make_program(const fs::path& path, bool executable = true) {
    qv::test::write_file(path, "#!/bin/sh\n");
    // Replaces the whole mode, so the second form has no execute bit for anyone, whatever the
    // umask.
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

TEST(SidecarProgramSearch, FollowsTheOverrideThenTheExecutableFolderThenResourceDir) {
    const fs::path exe = qv::test::make_temp_dir("exe");
    const fs::path res = qv::test::make_temp_dir("res");
    const std::string triple = default_target_triple();

    ProgramSearch search;
    search.exe_dir = exe;
    search.resource_dir = res;
    EXPECT_FALSE(find_sidecar_program(search));

    // Never chosen by the fuzzy search: a ".d" entry, a folder, a file that cannot run.
    make_program(exe / "tolvinard.d");
    fs::create_directory(exe / "tolvinard-dir");
    make_program(exe / "tolvinard-aaa", /*executable=*/false);
    make_program(res / "tolvinard-res");
    // Nothing in the executable's folder qualifies, so the search moves on to the resource folder.
    EXPECT_EQ(*find_sidecar_program(search), res / "tolvinard-res");

    make_program(exe / "tolvinard-zeta");
    make_program(exe / "tolvinard");
    // The bare name is a prefix of "tolvinard-zeta" and therefore sorts before it. A match in this
    // folder also ends the search before the resource folder is tried.
    EXPECT_EQ(*find_sidecar_program(search), exe / "tolvinard") << "name order, bare name included";

    // Left without an execute bit on purpose: the fuzzy search would skip this file, yet the exact
    // name is accepted as it stands.
    make_program(exe / ("tolvinard-" + triple), /*executable=*/false);
    EXPECT_EQ(*find_sidecar_program(search), exe / ("tolvinard-" + triple)) << "the exact name wins";

    // No file carries this target's name, so the fuzzy search decides again. It passes over the
    // file made for the host's triple, which cannot run, and comes back to the bare name.
    search.target = "aarch64-apple-darwin";
    EXPECT_EQ(*find_sidecar_program(search), exe / "tolvinard") << "TARGET names the exact entry";

    // An override that is empty or names no existing file is passed over without an error.
    for (const char* ignored : {"", "/no/such/tolvinard"}) {
        search.override_path = ignored;
        EXPECT_EQ(*find_sidecar_program(search), exe / "tolvinard") << ignored;
    }
    // A usable override wins even though the executable's folder still holds a match.
    search.override_path = (res / "tolvinard-res").string();
    EXPECT_EQ(*find_sidecar_program(search), res / "tolvinard-res");
}

TEST(SidecarProgramSearch, NotFoundNamesTheOverrideVariable) {
    ProgramSearch search;
    search.exe_dir = qv::test::make_temp_dir("empty");
    auto r = find_sidecar_program(search);
    ASSERT_FALSE(r);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The same idiom is used on log entries further down.
    EXPECT_EQ(r.error().message.rfind("tolvinard binary not found.", 0), 0u);
    EXPECT_NE(r.error().message.find("or set QUORVANTELIX_TOLVINARD env var."), std::string::npos);
}

// ---- starting ----

TEST(SidecarStart, StartsNicedWithTheIdleTimeoutAndReusesTheServerForTheSameModel) {
    // Declared before the manager so that it is destroyed after it: the environment stays in place
    // for as long as the manager lives.
    FakeServerEnv fake;
    StderrWatch watch;
    auto m = make_manager();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->idle_timeout_secs(), 300u);

    ASSERT_TRUE(m->ensure_running(MODEL_A));
    const auto shutdown_at = watch.find("Sidecar shutdown complete");
    const auto spawn_at = watch.find("Spawning tolvinard sidecar");
    ASSERT_NE(spawn_at, std::string::npos);
    // A missing shutdown line would give npos, the largest position, and fail this comparison as
    // well; only the spawn line needs its own check.
    EXPECT_LT(shutdown_at, spawn_at) << "a start always stops first";

    auto pid = m->server_pid();
    ASSERT_TRUE(pid);
    auto reply = m->send_request(generate_line(), 60s);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(*reply, R"({"type":"response","text":"ok"})");

    errno = 0;
    const int ours = ::getpriority(PRIO_PROCESS, 0);
    auto entries = fake.entries();
    ASSERT_FALSE(entries.empty());
    // The child runs ten steps nicer than this process, capped at 19: from 0 it gets 10, from 12
    // it gets 19. The entry's pid equals the manager's, so the id the manager holds is that of the
    // server program itself.
    EXPECT_EQ(entries.front(), "start pid=" + std::to_string(*pid) +
                                   " nice=" + std::to_string(std::min(ours + 10, 19)) + " idle=300");

    ASSERT_TRUE(m->ensure_running(fs::path("/models//summary/a.gguf")));
    EXPECT_EQ(m->server_pid(), pid) << "same file, compared by components: no restart";
    EXPECT_TRUE(m->refresh_model_if_active(MODEL_A));
    EXPECT_FALSE(m->refresh_model_if_active(MODEL_B));

    // Another model forces a restart. By the time the call returns, the old process is reaped as
    // well as ended, since a zombie would still count as present.
    ASSERT_TRUE(m->ensure_running(MODEL_B));
    EXPECT_NE(m->server_pid(), pid);
    EXPECT_TRUE(qv::test::process_gone(*pid));
    EXPECT_EQ(fake.count("shutdown"), 1) << "the old server got the shutdown line";
    EXPECT_TRUE(m->refresh_model_if_active(MODEL_B));

    ASSERT_TRUE(m->shutdown());
    EXPECT_FALSE(m->refresh_model_if_active(MODEL_B));
    // One start for each model; the second call for the first model added none.
    EXPECT_EQ(fake.count("start"), 2);
}

TEST(SidecarStart, ASpawnFailureNamesTheProgram) {
    // Copied into a string, because the setenv below may invalidate the pointer getenv returned.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", "/nonexistent", 1);  // `nice` itself cannot be found
    // Takes the program path directly, so the search plays no part in this failure.
    auto m = SidecarManager::with_program("/opt/tolvinard", 300, quiet_limits());
    auto r = m->ensure_running(MODEL_A);
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Failed to spawn tolvinard at \"/opt/tolvinard\"");
    // The message names the server program although the launcher was what could not be found; the
    // reason is reported separately in the cause.
    EXPECT_FALSE(r.error().cause.empty());
}

// ---- replies ----

TEST(SidecarExchange, ReplyLinesAndTheErrorsOfAFailingServer) {
    struct Case {
        const char* mode;
        bool ok;
        const char* want;
    };
    // An empty line is a complete reply and must not be mistaken for the end of the output. A
    // server that closes its output and one that crashes look the same from the pipe, so both give
    // one error.
    const Case cases[] = {
        {"", true, R"({"type":"response","text":"ok"})"},
        {"empty_first", true, ""},
        {"close_output", false, "Sidecar closed stdout (process may have crashed)"},
        {"crash", false, "Sidecar closed stdout (process may have crashed)"},
    };
    for (const auto& c : cases) {
        FakeServerEnv fake(c.mode);
        auto m = make_manager();
        ASSERT_TRUE(m->ensure_running(MODEL_A)) << c.mode;
        auto r = m->send_request(generate_line(), 60s);
        ASSERT_EQ(r.has_value(), c.ok) << c.mode;
        EXPECT_EQ(c.ok ? *r : r.error().message, c.want) << c.mode;
        // The count has to fall back to zero on failed exchanges too, because a graceful stop
        // waits for it.
        EXPECT_EQ(m->active_requests(), 0u);
        EXPECT_TRUE(m->shutdown());
    }
}

TEST(SidecarExchange, WithoutAServerNothingIsWritten) {
    FakeServerEnv fake;
    auto m = make_manager();
    // Sending never starts a server; ensure_running has to come first.
    auto r = m->send_request(generate_line(), 1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Sidecar not running");
}

TEST(SidecarExchange, ASilentServerTimesOutAndIsStoppedAndReaped) {
    FakeServerEnv fake("silent");
    StderrWatch watch;
    auto m = make_manager();
    ASSERT_TRUE(m->ensure_running(MODEL_A));
    // Kept aside now, because the manager forgets the id once it has stopped the server.
    const pid_t pid = *m->server_pid();
    auto r = m->send_request(generate_line(), 2s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Request timed out after 2s");
    EXPECT_NE(watch.find("Request timeout after 2s, shutting down sidecar"), std::string::npos);
    EXPECT_TRUE(qv::test::process_gone(pid)) << "stopped and reaped before the call returns";
    EXPECT_FALSE(m->server_pid());
    EXPECT_FALSE(m->is_healthy());
    // The timeout leaves no server behind, and the next request fails at once instead of starting
    // a new one.
    EXPECT_EQ(m->send_request(generate_line(), 1s).error().message, "Sidecar not running");
}

TEST(SidecarExchange, ALongLineAndReplyPassWhole) {
    FakeServerEnv fake("echo");
    auto m = make_manager();
    ASSERT_TRUE(m->ensure_running(MODEL_A));
    const std::string prompt(300'000, 'p');  // several pipe buffers each way
    // With Linux's default pipe size of 65536 bytes this line fills the pipe more than four times,
    // so it cannot pass in one piece. The manager has to go on writing and reading until the line
    // is complete.
    auto r = m->send_request(generate_line(prompt), 60s);
    ASSERT_TRUE(r) << r.error().message;
    auto parsed = Response::parse(*r);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->text, prompt);
    EXPECT_TRUE(m->shutdown());
}

// ---- stopping ----

TEST(SidecarStop, AServerIgnoringTheShutdownLineIsKilledAfterTheGrace) {
    FakeServerEnv fake("ignore_shutdown");
    StderrWatch watch;
    auto limits = quiet_limits();
    limits.shutdown_grace = 200ms;
    auto m = make_manager(limits);
    ASSERT_TRUE(m->ensure_running(MODEL_A));
    const pid_t pid = *m->server_pid();
    // The fake's own start entry shows that its program is up before the stop begins, so the
    // shutdown line reaches a server that can ignore it.
    ASSERT_TRUE(watch.wait_for("]: start pid="));
    ASSERT_TRUE(m->shutdown());
    EXPECT_NE(watch.find("Sidecar didn't exit gracefully, killing"), std::string::npos);
    EXPECT_TRUE(qv::test::process_gone(pid));
    EXPECT_EQ(fake.count("exit"), 0) << "killed, not left on its own";
    EXPECT_NE(watch.find("Sidecar shutdown complete"), std::string::npos);

    // Stopping again, or a manager that never started, still completes.
    EXPECT_TRUE(m->shutdown());
}

TEST(SidecarStop, TheLastShareGoingKillsTheServer) {
    FakeServerEnv fake;
    auto m = make_manager();
    ASSERT_TRUE(m->ensure_running(MODEL_A));
    const pid_t pid = *m->server_pid();
    m.reset();  // the last share may be a watch loop's, for the length of a tick
    // Accepts a zombie, unlike process_gone: with the manager going away, the test asks only that
    // the process ends.
    EXPECT_TRUE(qv::test::wait_exit(pid));
}

// ---- watch loops ----

TEST(SidecarHealth, AWrongPingReplyMakesTheServerUnhealthyAndTheNextStartReplacesIt) {
    FakeServerEnv fake("pang");
    StderrWatch watch;
    auto m = make_manager();
    ASSERT_TRUE(m->ensure_running(MODEL_A));
    const pid_t pid = *m->server_pid();
    // The hour-long interval does not delay this, since the first ping goes out immediately.
    ASSERT_TRUE(watch.wait_for(R"(Health check failed: Unexpected ping response: {"type":"pang"})"));
    EXPECT_FALSE(m->is_healthy());
    // An unhealthy server does not count as active, even for the model it was started with.
    EXPECT_FALSE(m->refresh_model_if_active(MODEL_A));

    ASSERT_TRUE(m->ensure_running(MODEL_A));
    EXPECT_NE(m->server_pid(), pid) << "unhealthy: restarted even for the same model";
    EXPECT_TRUE(qv::test::process_gone(pid));
    EXPECT_TRUE(m->shutdown());
}

TEST(SidecarHealth, NoPingIsSentWhileARequestIsOnThePipe) {
    FakeServerEnv fake;
    // The child takes its environment when it starts, so this has to be set before ensure_running.
    fake.set("FAKE_TOLVINARD_DELAY_MS", "300");
    StderrWatch watch;
    auto limits = quiet_limits();
    // Short enough for many ticks to fall due while the request is being answered.
    limits.health_interval = 10ms;
    auto m = make_manager(limits);
    ASSERT_TRUE(m->ensure_running(MODEL_A));
    ASSERT_TRUE(watch.wait_for(R"(recv {"type":"ping"})", 60s, 3)) << "the loop pings while idle";

    auto r = m->send_request(generate_line(), 60s);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, R"({"type":"response","text":"ok"})");
    // Stopping first means the server has finished writing its entries before they are read.
    EXPECT_TRUE(m->shutdown());

    auto entries = fake.entries();
    auto request = std::find_if(entries.begin(), entries.end(), [](const std::string& e) {
        return e.rfind("recv {\"type\":\"generate\"", 0) == 0;
    });
    ASSERT_NE(request, entries.end());
    auto reply = std::find(request, entries.end(), R"(sent {"type":"response","text":"ok"})");
    ASSERT_NE(reply, entries.end());
    // Walks the entries between the request's arrival and its reply; any line received in between
    // would be a ping sent too early.
    for (auto e = request + 1; e != reply; ++e) EXPECT_EQ(e->rfind("recv", 0), std::string::npos) << *e;
}

TEST(SidecarIdle, AnIdleServerIsStoppedOnceTheTimeoutHasPassed) {
    FakeServerEnv fake;
    // Set before the manager is created, unlike the limits, which are passed to it as an argument.
    fake.set("LLAMA_IDLE_TIMEOUT", "2");
    StderrWatch watch;
    auto limits = quiet_limits();
    limits.idle_interval = 1s;
    auto m = make_manager(limits);
    ASSERT_TRUE(m->ensure_running(MODEL_A));
    const pid_t pid = *m->server_pid();
    ASSERT_TRUE(qv::test::wait_exit(pid));
    // The start already logged this line once, so the second occurrence is the one that belongs to
    // the idle stop.
    ASSERT_TRUE(watch.wait_for("Sidecar shutdown complete", 60s, 2));

    std::smatch match;
    const std::string log = watch.text();
    ASSERT_TRUE(std::regex_search(log, match,
                                  std::regex(R"(Sidecar idle for (\d+)s \(timeout: 2s\), shutting down)")));
    // With a timeout of 2, an idle time of exactly 2 is not enough, so 3 is the smallest number
    // the log can show.
    EXPECT_GE(std::stoi(match[1]), 3) << "idle means more than the timeout in whole seconds";
    // The idle stop sends the shutdown line like any other stop instead of just killing the
    // process.
    EXPECT_EQ(fake.count("shutdown"), 1);
    EXPECT_FALSE(m->server_pid());
}

// ---- several callers ----

TEST(SidecarConcurrency, RequestsAndPingsNeverReadEachOthersReplies) {
    FakeServerEnv fake("echo");
    auto limits = quiet_limits();
    limits.health_interval = 10ms;
    auto m = make_manager(limits);
    ASSERT_TRUE(m->ensure_running(MODEL_A));
    std::vector<std::future<bool>> callers;
    for (int t = 0; t < 4; ++t) {
        // The lambda copies the shared pointer, so each thread keeps the manager alive. It reports
        // failure through its result, and the test thread does the checking.
        callers.push_back(std::async(std::launch::async, [m, t] {
            for (int i = 0; i < 25; ++i) {
                // Every prompt is unique and echoed back, so a reply that reached the wrong one of
                // the four callers shows up as a mismatch.
                const std::string prompt = "caller " + std::to_string(t) + " request " + std::to_string(i);
                auto r = m->send_request(generate_line(prompt), 60s);
                if (!r) return false;
                auto parsed = Response::parse(*r);
                if (!parsed || parsed->text != prompt) return false;
            }
            return true;
        }));
    }
    for (auto& c : callers) EXPECT_TRUE(c.get());
    // A ping that had read a request's reply would have marked the server unhealthy.
    EXPECT_TRUE(m->is_healthy());
    EXPECT_TRUE(m->shutdown());
}

// A server holding each reply until the test sends SIGUSR1 (it reads nothing else meanwhile, so a
// stop kills it after the grace).
SidecarLimits held_limits() {
    auto l = quiet_limits();
    l.shutdown_grace = 200ms;
    l.drain_poll = 10ms;
    return l;
}

// Member order matters: the fake's environment and the log watch must exist before the manager is
// created, and they outlast it on destruction.
struct HeldServer {
    FakeServerEnv fake{"hold"};
    StderrWatch watch;
    std::shared_ptr<SidecarManager> m = make_manager(held_limits());
    pid_t pid = -1;

    void start(const fs::path& model = MODEL_A) {
        ASSERT_TRUE(m->ensure_running(model));
        pid = *m->server_pid();
    }
    // Needs start() first, which fills in the pid.
    void release() const { ::kill(pid, SIGUSR1); }
};

TEST(SidecarConcurrency, CancellingAWaitingCallerLeavesTheExchangeOnThePipeAlone) {
    HeldServer s;
    s.start();
    auto first =
        std::async(std::launch::async, [&] { return s.m->send_request(generate_line("first"), 60s); });
    // From here on the first request has reached the server and occupies the pipe, so the second
    // can only wait.
    ASSERT_TRUE(s.watch.wait_for("]: held"));

    qv::rt::CancellationToken token;
    auto second = std::async(std::launch::async,
                             [&] { return s.m->exchange(generate_line("second"), 60s, &token, &MODEL_A); });
    // It makes no difference whether the second call is already waiting when this runs; either way
    // nothing of it has been written.
    token.cancel();
    // Returns while the first reply is still held, which shows that cancelling does not wait for
    // the pipe to become free.
    auto cancelled = second.get();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message, "Generation cancelled by user");
    EXPECT_EQ(cancelled.error().kind, SidecarError::Kind::CancelledBeforeWrite);

    s.release();
    auto reply = first.get();
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(*reply, R"({"type":"response","text":"ok"})");
    EXPECT_EQ(s.m->server_pid(), s.pid) << "the server still runs";
    // Only the first prompt ever reached the server.
    EXPECT_EQ(s.fake.count("recv {\"type\":\"generate\""), 1);
    EXPECT_TRUE(s.m->shutdown());
}

TEST(SidecarConcurrency, CancellingTheExchangeOnThePipeStopsTheServer) {
    HeldServer s;
    s.start();
    qv::rt::CancellationToken token;
    auto call =
        std::async(std::launch::async, [&] { return s.m->exchange(generate_line(), 60s, &token, &MODEL_A); });
    // Makes sure the request has been written before the cancel; otherwise the call could end as
    // CancelledBeforeWrite.
    ASSERT_TRUE(s.watch.wait_for("]: held"));
    token.cancel();
    auto r = call.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Generation cancelled by user");
    // Once the line is written, its reply could still arrive later on the same pipe, so the server
    // is stopped along with the call. It is holding that reply and cannot read the shutdown line,
    // hence it is killed after 200 ms.
    EXPECT_EQ(r.error().kind, SidecarError::Kind::CancelledAfterWrite);
    EXPECT_NE(s.watch.find("Generation cancelled by user, shutting down sidecar"), std::string::npos);
    EXPECT_TRUE(qv::test::process_gone(s.pid));
    EXPECT_EQ(s.m->active_requests(), 0u);
}

TEST(SidecarConcurrency, AStartForAnotherModelWaitsForTheExchangeOnThePipe) {
    HeldServer s;
    s.start(MODEL_A);
    auto first =
        std::async(std::launch::async, [&] { return s.m->send_request(generate_line("first"), 60s); });
    ASSERT_TRUE(s.watch.wait_for("]: held"));
    auto restart = std::async(std::launch::async, [&] { return s.m->ensure_running(MODEL_B); });
    // Releasing only after this line proves that the restart really waited; the first reply below
    // then has to arrive intact.
    ASSERT_TRUE(s.watch.wait_for("Waiting for the request in flight before restarting the sidecar"));
    s.release();

    auto reply = first.get();
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(*reply, R"({"type":"response","text":"ok"})");
    ASSERT_TRUE(restart.get());
    EXPECT_TRUE(qv::test::process_gone(s.pid));
    EXPECT_TRUE(s.m->refresh_model_if_active(MODEL_B));

    // A caller that checked for the first model before the switch is told so rather than writing.
    auto stale = s.m->exchange(generate_line(), 60s, nullptr, &MODEL_A);
    // The expected model is compared with the one now loaded, and the mismatch gets its own error
    // kind. Passing no model, as send_request does not name one, skips nothing else tested here.
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind, SidecarError::Kind::ModelChanged);
    EXPECT_TRUE(s.m->shutdown());
}

TEST(SidecarConcurrency, AGracefulStopWaitsForTheRequestInFlight) {
    HeldServer s;
    s.start();
    auto first = std::async(std::launch::async, [&] { return s.m->send_request(generate_line(), 60s); });
    ASSERT_TRUE(s.watch.wait_for("]: held"));
    auto stop = std::async(std::launch::async, [&] { return s.m->shutdown_gracefully(); });
    // The reply is let go only once the stop has begun, so the request is in flight while the stop
    // is waiting.
    ASSERT_TRUE(s.watch.wait_for("Initiating graceful shutdown of sidecar"));
    s.release();
    auto reply = first.get();
    ASSERT_TRUE(reply) << reply.error().message;
    ASSERT_TRUE(stop.get());
    EXPECT_TRUE(qv::test::process_gone(s.pid));
    EXPECT_NE(s.watch.find("No active requests, proceeding with shutdown"), std::string::npos);
}

TEST(SidecarConcurrency, AGracefulStopGivesUpWaitingAtItsLimit) {
    HeldServer s;
    auto limits = held_limits();
    limits.drain_limit = 100ms;
    // Replaces the manager made by the member initialiser, which never started a server. This has
    // to happen before start().
    s.m = make_manager(limits);
    s.start();
    auto first = std::async(std::launch::async, [&] { return s.m->send_request(generate_line(), 60s); });
    ASSERT_TRUE(s.watch.wait_for("]: held"));
    // The reply is never released, so the wait can only end at the 100 ms limit. The call still
    // reports success, because the forced stop completes.
    ASSERT_TRUE(s.m->shutdown_gracefully());
    EXPECT_NE(s.watch.find("Timed out waiting for active requests (1 active), forcing shutdown"),
              std::string::npos);
    auto r = first.get();
    ASSERT_FALSE(r);
    // The waiting caller sees its pipe end when the server is killed, well before its own 60 s
    // limit, and so gets the closed-output error instead of a timeout.
    EXPECT_EQ(r.error().message, "Sidecar closed stdout (process may have crashed)");
    EXPECT_TRUE(qv::test::process_gone(s.pid));
}

}  // namespace
