// The real program: in headless mode the listening line, the token, Host and Origin rules, calls,
// the event stream, single instance, the store across restarts and the exit on SIGTERM; in window
// mode on a private X server, the second launch and the exit.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/hmac.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <latch>
#include <mutex>
#include <numeric>
#include <thread>

#include "app/xvfb.hpp"
#include "platform/paths.hpp"
#include "support/build_paths.hpp"
#include "support/headless_program.hpp"
#include "support/http_probe.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using qv::test::HeadlessProgram;
using qv::test::in_order;
using qv::test::Json;
using qv::test::Program;
using qv::test::ProgramOptions;

TEST(HeadlessProgram, AnswersCallsOnlyWithTheTokenAndItsOwnHost) {
    HeadlessProgram app;
    ASSERT_NE(app.port(), 0) << app.log();

    auto status = app.post("get_transcription_status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    EXPECT_EQ(status->body, R"({"chunks_in_queue":0,"is_processing":false,"last_activity_ms":0})");

    for (const char* name : {"Get_Transcription_Status", "api_get_auto_generate_setting"}) {
        auto wrong = app.post(name);
        ASSERT_TRUE(wrong);
        EXPECT_EQ(wrong->status, 400);
        EXPECT_EQ(wrong->body, std::string("\"Command ") + name + " not found\"");
    }

    auto cli_owner = app.client();
    auto& cli = *cli_owner;
    auto no_token = cli.Post("/ipc/get_transcription_status", "{}", "application/json");
    ASSERT_TRUE(no_token);
    EXPECT_EQ(no_token->status, 401);
    auto bad_token =
        cli.Post("/ipc/get_transcription_status", {{"Authorization", "Bearer " + std::string(64, '0')}}, "{}",
                 "application/json");
    ASSERT_TRUE(bad_token);
    EXPECT_EQ(bad_token->status, 401);

    struct HeaderCase {
        const char* name;
        std::string value;
        int status;
    };
    const HeaderCase headers[] = {
        {"Host", "evil.example", 403},
        {"Host", "localhost:" + std::to_string(app.port()), 403},
        {"Origin", "http://evil.example", 403},
        {"Origin", "null", 403},
        {"Origin", "http://127.0.0.1:" + std::to_string(app.port()), 200},
    };
    for (const auto& h : headers) {
        SCOPED_TRACE(std::string(h.name) + ": " + h.value);
        auto with = app.auth();
        if (std::string(h.name) == "Host") with.erase("Host");
        with.emplace(h.name, h.value);
        auto r = cli.Post("/ipc/get_transcription_status", with, "{}", "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, h.status);
    }

    auto page = cli.Get("/", app.auth());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("__quorvantelix__/bridge.js"), std::string::npos);
    EXPECT_TRUE(page->has_header("Content-Security-Policy"));

    // Malformed and duplicate-key payloads are refused before any command runs.
    auto dup = app.post("get_transcription_status", R"({"a":1,"a":2})");
    ASSERT_TRUE(dup);
    EXPECT_EQ(dup->status, 400);
    EXPECT_EQ(dup->body, "\"duplicate field `a`\"");

    EXPECT_EQ(app.terminate(), 0);
}

// A burst of new connections all find room in the listen queue (none has to retry a dropped SYN or
// data segment), and keep-alive connections that idle between calls leave the server free for a new
// connection's call.
TEST(HeadlessProgram, AnswersTheSupportedTranslationLanguages) {
    HeadlessProgram app;
    ASSERT_NE(app.port(), 0) << app.log();
    auto languages = app.post("get_supported_translation_languages");
    ASSERT_TRUE(languages);
    EXPECT_EQ(languages->status, 200);
    EXPECT_EQ(languages->body, R"(["fr","en","es","de","it","pt","ar","ru","zh"])");
}

TEST(HeadlessProgram, AnswersABurstOfConnectionsAndFreshCallsBesideIdleKeepAliveOnes) {
    HeadlessProgram app;
    ASSERT_NE(app.port(), 0) << app.log();

    constexpr int BURST = 200;
    std::vector<std::string> answers(BURST);
    std::vector<unsigned> retransmits(BURST);
    {
        std::latch start(BURST);
        std::vector<std::thread> clients;
        for (int i = 0; i < BURST; ++i)
            clients.emplace_back([&, i] {
                qv::test::HttpProbe probe;
                start.arrive_and_wait();
                if (!probe.connect(app.port())) return;
                answers[i] = probe.call("is_recording", app.token());
                retransmits[i] = probe.retransmits();
            });
        for (auto& c : clients) c.join();
    }
    EXPECT_EQ(std::count(answers.begin(), answers.end(), "200 false"), BURST);
    EXPECT_EQ(std::accumulate(retransmits.begin(), retransmits.end(), 0u), 0u);

    // 64 connections that call now and then and idle in between, as a browser's do.
    std::vector<qv::test::HttpProbe> idle(64);
    for (auto& p : idle) {
        ASSERT_TRUE(p.connect(app.port()));
        ASSERT_EQ(p.call("is_recording", app.token()), "200 false");
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::thread keeper([&] {
        std::unique_lock lock(mutex);
        while (!cv.wait_for(lock, 1s, [&] { return done; }))
            for (auto& p : idle) p.call("is_recording", app.token());
    });
    qv::test::HttpProbe fresh;
    const bool connected = fresh.connect(app.port(), 10);
    const std::string answer = connected ? fresh.call("is_recording", app.token()) : "";
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    cv.notify_all();
    keeper.join();
    EXPECT_TRUE(connected);
    EXPECT_EQ(answer, "200 false");
    EXPECT_EQ(app.terminate(), 0);
}

TEST(HeadlessProgram, StreamsEventsThatPagesEmit) {
    HeadlessProgram app;
    ASSERT_NE(app.port(), 0) << app.log();
    auto events = app.events();
    auto emitted = app.post("plugin:event|emit", R"({"event":"placeholder-echo","payload":{"n":1}})");
    ASSERT_TRUE(emitted);
    EXPECT_EQ(emitted->status, 200);
    auto payload = events->wait_for_event("placeholder-echo");
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->dump(), R"({"n":1})");
    EXPECT_EQ(app.terminate(), 0);
}

// A window's listener registrations are bounded: one more is refused in words, and a registration
// given back makes room again.
TEST(HeadlessProgram, BoundsTheListenersAWindowRegisters) {
    HeadlessProgram app;
    ASSERT_NE(app.port(), 0) << app.log();
    constexpr int BOUND = 1024;
    qv::test::HttpProbe conn;
    std::string last;
    for (int i = 0; i < BOUND; ++i) {
        // A connection serves up to 1,000 requests.
        if (i % 500 == 0) {
            ASSERT_TRUE(conn.connect(app.port(), 10));
        }
        last = conn.call("plugin:event|listen", app.token(), R"({"event":"x"})");
        ASSERT_TRUE(last.starts_with("200 ")) << "registration " << i << ": " << last;
    }
    EXPECT_EQ(conn.call("plugin:event|listen", app.token(), R"({"event":"x"})"),
              R"(400 "Too many event listeners in window main: at most 1024 may be registered at once; )"
              R"(unlisten first")");
    EXPECT_EQ(
        conn.call("plugin:event|unlisten", app.token(), R"({"event":"x","eventId":)" + last.substr(4) + "}"),
        "200 null");
    EXPECT_TRUE(conn.call("plugin:event|listen", app.token(), R"({"event":"x"})").starts_with("200 "));
    EXPECT_EQ(app.terminate(), 0);
}

TEST(HeadlessProgram, ExitsCleanlyOnSigterm) {
    HeadlessProgram app;
    ASSERT_NE(app.port(), 0) << app.log();
    EXPECT_EQ(app.terminate(), 0);
    EXPECT_TRUE(in_order(
        app.log(),
        {"Starting application...", "Application setup complete", "Initializing notification system...",
         "Initializing bundled templates directory...", "Application exiting, cleaning up resources...",
         "AppState not available for database cleanup (likely first launch)", "Cleaning up sidecar...",
         "Application cleanup complete"}));
}

// A write to the environment can free the block that another thread's getenv is reading: the
// program and the libraries it starts write it only before its threads exist.
TEST(HeadlessProgram, WritesItsEnvironmentOnlyBeforeItsThreadsStart) {
    const fs::path writes = qv::test::make_temp_dir("env") / "writes.log";
    ProgramOptions options;
    options.env = {{"LD_PRELOAD", qv::test::in_build_text(ENV_WRITE_WATCH)},
                   {"QV_ENV_WRITE_LOG", writes.string()}};
    options.unset_env = {"KMP_BLOCKTIME"};
    HeadlessProgram app(options);
    ASSERT_NE(app.port(), 0) << app.log();
    // The speech library's start-up task and a command's task have both run.
    EXPECT_TRUE(app.program().wait_log("whisper.cpp back ends")) << app.log();
    EXPECT_EQ(app.call("initialize_fresh_database"), "200 null") << app.log();
    EXPECT_EQ(app.terminate(), 0) << app.log();
    EXPECT_EQ(fs::exists(writes) ? qv::test::read_file(writes) : "", "");
}

// The speech library's threads spin only briefly before they sleep (the runtime reads that when it is
// loaded, so the program starts itself again with it); a policy the user set is left alone.
TEST(HeadlessProgram, RunsWithAShortOpenMpSpinUnlessTheUserSetOne) {
    auto openmp_settings = [](pid_t pid) {
        std::vector<std::string> found;
        const std::string env = qv::test::read_file("/proc/" + std::to_string(pid) + "/environ");
        for (std::size_t at = 0; at < env.size();) {
            const std::size_t end = std::min(env.find('\0', at), env.size());
            const std::string entry = env.substr(at, end - at);
            if (entry.rfind("GOMP_SPINCOUNT=", 0) == 0 || entry.rfind("OMP_WAIT_POLICY=", 0) == 0)
                found.push_back(entry);
            at = end + 1;
        }
        return found;
    };
    const struct {
        std::vector<std::pair<std::string, std::string>> env;
        std::vector<std::string> expected;
    } cases[] = {
        {{}, {"GOMP_SPINCOUNT=10000"}},
        {{{"OMP_WAIT_POLICY", "active"}}, {"OMP_WAIT_POLICY=active"}},
        {{{"GOMP_SPINCOUNT", "5"}}, {"GOMP_SPINCOUNT=5"}},
    };
    for (const auto& c : cases) {
        ProgramOptions options;
        options.env = c.env;
        options.unset_env = {"GOMP_SPINCOUNT", "OMP_WAIT_POLICY"};
        HeadlessProgram app(options);
        ASSERT_NE(app.port(), 0) << app.log();
        EXPECT_EQ(openmp_settings(app.program().pid()), c.expected);
        // Started again under its own name, as the process list and the tools that find it by name
        // show it.
        EXPECT_EQ(qv::test::read_file("/proc/" + std::to_string(app.program().pid()) + "/comm"),
                  "quorvantelix\n");
        EXPECT_EQ(app.terminate(), 0) << app.log();
    }
}

TEST(HeadlessProgram, SecondLaunchHandsOverItsArgumentsAndExits) {
    HeadlessProgram first;
    ASSERT_NE(first.port(), 0) << first.log();
    {
        Program second({.args = {"--open", "a \"b\""}});
        auto status = second.wait_for(60s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0);
        // The second never listens: what it prints is a fresh address of the first.
        int port = 0;
        std::string token;
        const std::string printed = second.rest_of_stdout();
        EXPECT_TRUE(HeadlessProgram::parse_listening(printed.substr(0, printed.find('\n')), port, token))
            << printed;
        EXPECT_EQ(port, first.port());
    }
    // The first has logged the hand-over and keeps serving.
    std::string expected = "Second app instance requested with args: [\"" +
                           (qv::test::binary_dir() / "quorvantelix").string() +
                           "\", \"--open\", \"a \\\"b\\\"\"], cwd: \"" + fs::current_path().string() + "\"";
    EXPECT_TRUE(first.program().wait_log(expected)) << first.log();
    auto still = first.post("get_transcription_status");
    ASSERT_TRUE(still);
    EXPECT_EQ(still->status, 200);
    EXPECT_EQ(first.terminate(), 0);
}

// The launch address opens one session: its first use is answered with a redirect to the address
// without the token and the session's cookie; from then on the token drives nothing, however it
// comes, and a second launch prints a fresh address.
TEST(HeadlessProgram, ALaunchAddressOpensOneSessionAndASecondLaunchPrintsAFreshOne) {
    HeadlessProgram app;  // its printed token is spent: the harness opened its session with it
    ASSERT_FALSE(app.token().empty()) << app.log();
    Program second;
    int port = 0;
    std::string fresh;
    ASSERT_TRUE(HeadlessProgram::parse_listening(second.first_line(), port, fresh)) << second.log();
    EXPECT_EQ(port, app.port());
    EXPECT_EQ(second.wait_for(30s), 0);
    EXPECT_NE(fresh, app.launch_token());
    EXPECT_TRUE(app.program().running());

    // The first use, read as it comes: a redirect to the address without the token, with the cookie.
    qv::test::HttpProbe probe;
    ASSERT_TRUE(probe.connect(app.port()));
    ASSERT_TRUE(probe.send("GET /meeting-details?id=m%201&token=" + fresh +
                           "&tab=notes HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app.port()) +
                           "\r\n\r\n"));
    EXPECT_EQ(probe.answer(), "303 ");
    const std::string head = probe.last_head() + "\r\n";
    EXPECT_TRUE(in_order(head, {"\r\nLocation: /meeting-details?id=m%201&tab=notes\r\n"}));
    EXPECT_TRUE(in_order(head, {"\r\nReferrer-Policy: no-referrer\r\n"}));
    EXPECT_TRUE(in_order(head, {"\r\nSet-Cookie: quorvantelix_session=",
                                "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict\r\n"}));
    const std::size_t at = head.find("quorvantelix_session=") + 21;
    const std::string session = head.substr(at, head.find(';', at) - at);
    ASSERT_EQ(session.size(), 64u) << head;
    EXPECT_NE(session, fresh);

    auto cli = app.client();
    auto page =
        cli->Get("/meeting-details?id=m%201&tab=notes", {{"Cookie", "quorvantelix_session=" + session}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");
    // A browser with a session that opens an address with a token has it taken out, no new session.
    auto again_signed_in =
        cli->Get(("/?token=" + fresh).c_str(), {{"Cookie", "quorvantelix_session=" + session}});
    ASSERT_TRUE(again_signed_in);
    EXPECT_EQ(again_signed_in->status, 303);
    EXPECT_EQ(again_signed_in->get_header_value("Location"), "/");
    EXPECT_FALSE(again_signed_in->has_header("Set-Cookie"));

    struct Use {
        const char* what;
        std::string target;
        httplib::Headers headers;
        int status;
    };
    const Use uses[] = {
        {"the session's cookie", "/ipc/is_recording", {{"Cookie", "quorvantelix_session=" + session}}, 200},
        {"the session as a Bearer header",
         "/ipc/is_recording",
         {{"Authorization", "Bearer " + session}},
         200},
        {"a spent token in the address again", "/?token=" + fresh, {}, 401},
        {"the first address's token", "/?token=" + app.launch_token(), {}, 401},
        {"a spent token as a Bearer header",
         "/ipc/is_recording",
         {{"Authorization", "Bearer " + fresh}},
         401},
        {"a spent token as the cookie",
         "/ipc/is_recording",
         {{"Cookie", "quorvantelix_session=" + fresh}},
         401},
        {"a spent token as the former cookie",
         "/ipc/is_recording",
         {{"Cookie", "quorvantelix_token=" + fresh}},
         401},
        {"a spent token in a call's address", "/ipc/is_recording?token=" + fresh, {}, 401},
    };
    for (const auto& use : uses) {
        SCOPED_TRACE(use.what);
        auto r = std::string(use.target).starts_with("/ipc/")
                     ? cli->Post(use.target.c_str(), use.headers, "{}", "application/json")
                     : cli->Get(use.target.c_str(), use.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, use.status);
        EXPECT_FALSE(r->has_header("Set-Cookie"));
        EXPECT_EQ(r->get_header_value("Referrer-Policy"), "no-referrer");
    }
    EXPECT_EQ(app.terminate(), 0);
}

// A session signed with `key` (the hex of the kept session key) as issued `age` ago.
std::string session_issued_ago(const std::string& key, std::chrono::seconds age) {
    const auto issued =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch() - age)
                                       .count());
    unsigned char body[16] = {};
    for (int i = 0; i < 8; ++i) body[i] = static_cast<unsigned char>(issued >> (56 - 8 * i));
    for (int i = 8; i < 16; ++i) body[i] = static_cast<unsigned char>(i * 37);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), body, sizeof body, digest, &length);
    std::string out;
    for (unsigned char b : body) out += fmt::format("{:02x}", b);
    for (int i = 0; i < 16; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

// A bookmark of the bare address keeps working across launches: a relaunch listens on the port of
// the last one and takes the session of the earlier launch (within its lifetime); a browser without
// one is told how to get in. A taken port (here by another user's instance) gives a free one, said
// on the listening line.
TEST(HeadlessProgram, ARelaunchKeepsItsPortAndSessionsAndATakenPortIsSaid) {
    const fs::path data = *qv::platform::app_data_dir();
    fs::create_directories(data);
    const int kept = qv::test::refused_loopback_port();
    qv::test::write_file(data / "headless_port", std::to_string(kept) + "\n");

    std::string session;
    {
        HeadlessProgram first;
        ASSERT_EQ(first.port(), kept) << first.listening_line() << first.log();
        EXPECT_EQ(first.listening_line().find(" (port"), std::string::npos) << first.listening_line();
        session = first.token();
        struct stat st {};
        ASSERT_EQ(::stat((data / "headless_session_key").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // Another user's instance (its own home) whose last launch had this port too.
        const fs::path other = qv::test::make_temp_dir("other-home");
        ProgramOptions other_home{.env = {{"HOME", other.string()}}};
        for (const char* var :
             {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
            fs::create_directories(other / var);
            fs::permissions(other / var, fs::perms::owner_all, fs::perm_options::replace);
            other_home.env.emplace_back(var, (other / var).string());
        }
        const fs::path other_port = other / "XDG_DATA_HOME" / data.filename() / "headless_port";
        fs::create_directories(other_port.parent_path());
        qv::test::write_file(other_port, std::to_string(kept));
        HeadlessProgram second(other_home);
        ASSERT_NE(second.port(), 0) << second.log();
        EXPECT_NE(second.port(), kept);
        EXPECT_TRUE(second.listening_line().ends_with(fmt::format(
            " (port {} is taken, so this launch listens on {}: addresses saved for port {} do not reach it)",
            kept, second.port(), kept)))
            << second.listening_line();
        EXPECT_EQ(qv::test::read_file(other_port), std::to_string(second.port()) + "\n");
        // The first keeps its port to itself: none of its calls reaches the second.
        EXPECT_EQ(first.call("is_recording"), "200 false");
        EXPECT_EQ(second.terminate(), 0);
        EXPECT_EQ(first.terminate(), 0);
    }

    HeadlessProgram again;
    ASSERT_EQ(again.port(), kept) << again.listening_line() << again.log();
    const std::string key = qv::test::read_file(data / "headless_session_key").substr(0, 64);
    const std::string port = std::to_string(kept);
    struct Visit {
        const char* what;
        std::string cookie;
        int status;
    };
    const Visit visits[] = {
        {"the earlier launch's session", session, 200},
        {"a session of 29 days", session_issued_ago(key, std::chrono::hours(24 * 29)), 200},
        {"a session of 31 days", session_issued_ago(key, std::chrono::hours(24 * 31)), 401},
        {"a session under another key", session_issued_ago(std::string(64, 'a'), 0s), 401},
        {"a session with its last digit changed", session.substr(0, 63) + (session.back() == '0' ? "1" : "0"),
         401},
        {"no session", "", 401},
    };
    auto cli = again.client();
    for (const auto& visit : visits) {
        SCOPED_TRACE(visit.what);
        httplib::Headers headers;
        if (!visit.cookie.empty()) headers.emplace("Cookie", "quorvantelix_session=" + visit.cookie);
        auto page = cli->Get("/", headers);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, visit.status);
        auto call = cli->Post("/ipc/is_recording", headers, "{}", "application/json");
        ASSERT_TRUE(call);
        EXPECT_EQ(call->status, visit.status);
        if (visit.status != 401) continue;
        // The bare address says how to get in, in a page of its own.
        EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
        EXPECT_TRUE(in_order(page->body, {"Open Quorvantelix from the address it printed", "quorvantelix",
                                          "?token=", "Open that whole address"}))
            << page->body;
    }
    EXPECT_EQ(again.terminate(), 0);
}

TEST(HeadlessProgram, TwoRunsStartedAtOnceLeaveOneInstance) {
    Program a;
    Program b;
    // Both print an address of the one server: the second launch hands over, prints the fresh
    // address the running one gave it and exits 0.
    Program* programs[] = {&a, &b};
    std::vector<int> ports;
    for (auto* p : programs) {
        int port = 0;
        std::string token;
        EXPECT_TRUE(HeadlessProgram::parse_listening(p->first_line(), port, token)) << p->log_tail();
        ports.push_back(port);
    }
    EXPECT_EQ(ports[0], ports[1]);
    int exited_ok = 0;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (a.running() && b.running() && std::chrono::steady_clock::now() < until) (void)a.wait_for(100ms);
    for (auto* p : programs)
        if (!p->running() && p->wait_for(0ms) == 0) ++exited_ok;
    EXPECT_EQ(exited_ok, 1);
    for (auto* p : programs) {
        if (p->running()) {
            EXPECT_EQ(p->terminate(), 0);
        }
    }
}

// The program under libfaketime with its wall clock read from `clock` (an offset such as "-10m",
// read again at every call); the monotonic clock stays real unless `fake_monotonic`.
ProgramOptions with_fake_clock(const fs::path& clock, bool fake_monotonic) {
    qv::test::write_file(clock, "+0\n");
    ProgramOptions options{.env = {{"LD_PRELOAD", "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"},
                                   {"FAKETIME_TIMESTAMP_FILE", clock.string()},
                                   {"FAKETIME_NO_CACHE", "1"}}};
    if (!fake_monotonic) options.env.emplace_back("FAKETIME_DONT_FAKE_MONOTONIC", "1");
    return options;
}

// A session this run issued stays valid whatever the wall clock does: set back 10 minutes or forward
// 31 days, calls and the event stream answer, while a session of an earlier run (judged by its signed
// time) ends as its age says.
TEST(HeadlessProgram, ASessionOfThisRunOutlivesAWallClockSetBackOrForward) {
    const fs::path clock = qv::test::make_temp_dir("clock") / "faketime";
    HeadlessProgram app(with_fake_clock(clock, false));
    ASSERT_FALSE(app.token().empty()) << app.log();
    const std::string key =
        qv::test::read_file(*qv::platform::app_data_dir() / "headless_session_key").substr(0, 64);
    const std::string earlier_run = session_issued_ago(key, 0s);
    auto cli = app.client();
    auto status = [&](const std::string& session) {
        auto r = cli->Post("/ipc/is_recording", {{"Authorization", "Bearer " + session}}, "{}",
                           "application/json");
        return r ? r->status : -1;
    };
    ASSERT_EQ(status(earlier_run), 200);
    auto stream = app.events();
    ASSERT_TRUE(stream->connected());
    struct Step {
        const char* offset;
        int earlier_run;  // what the session of an earlier run gets
    };
    for (const Step step : {Step{"-10m", 401}, Step{"+31d", 401}, Step{"+0", 200}}) {
        SCOPED_TRACE(step.offset);
        qv::test::write_file(clock, std::string(step.offset) + "\n");
        EXPECT_EQ(status(earlier_run), step.earlier_run);  // the program's clock has moved
        EXPECT_EQ(status(app.token()), 200) << app.program().log_tail();
        EXPECT_EQ(app.call("get_transcription_status").substr(0, 3), "200");
        auto later = app.events();
        EXPECT_TRUE(later->connected());
    }
    EXPECT_EQ(app.terminate(), 0);
}

// A printed address left unused opens nothing after 10 minutes; a fresh one still does.
TEST(HeadlessProgram, AnAddressUnusedForTenMinutesOpensNothing) {
    const fs::path clock = qv::test::make_temp_dir("clock") / "faketime";
    HeadlessProgram app(with_fake_clock(clock, true));
    ASSERT_FALSE(app.token().empty()) << app.log();
    auto fresh_address = [&] {
        Program second;
        int port = 0;
        std::string token;
        EXPECT_TRUE(HeadlessProgram::parse_listening(second.first_line(), port, token)) << second.log();
        EXPECT_EQ(second.wait_for(30s), 0);
        return token;
    };
    const std::string old = fresh_address();
    qv::test::write_file(clock, "+9m\n");
    const std::string young = fresh_address();
    qv::test::write_file(clock, "+11m\n");
    EXPECT_EQ(HeadlessProgram::open_session(app.port(), old), "");
    EXPECT_EQ(HeadlessProgram::open_session(app.port(), young).size(), 64u) << app.program().log_tail();
    EXPECT_EQ(HeadlessProgram::open_session(app.port(), fresh_address()).size(), 64u)
        << app.program().log_tail();
    // The session opened before keeps working.
    EXPECT_EQ(app.call("is_recording"), "200 false");
    EXPECT_EQ(app.terminate(), 0);
}

// A listening socket of the test's own at `path`; its descriptor.
int listen_at(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    EXPECT_EQ(::listen(fd, 8), 0);
    ::chmod(path.c_str(), 0666);
    return fd;
}

// Whether anything connected to the listener (and what it sent).
std::optional<std::string> connection_to(int listener) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string got;
    char buf[512];
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return got;
}

// Without XDG_RUNTIME_DIR the single instance lives in a folder of the user's own, never in the
// shared temporary folder: a lock held there (0666) and a listener beside it are not taken for the
// running program, which starts as the only one and is reached by a second launch.
TEST(HeadlessProgram, WithoutARuntimeFolderAHostileLockAndListenerInTheSharedFolderAreIgnored) {
    const fs::path shared = qv::test::make_temp_dir("shared-tmp");
    ::chmod(shared.c_str(), 01777);
    const std::string id = "com.morvek.quorvantelix-v2";
    const fs::path lock = shared / (id + ".lock");
    qv::test::write_file(lock, "");
    ::chmod(lock.c_str(), 0666);
    const int held = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    std::vector<int> listeners;
    for (const std::string& name : {id + ".sock", std::string("quorvantelix.sock")})
        listeners.push_back(listen_at(shared / name));
    const ProgramOptions options{.env = {{"TMPDIR", shared.string()}}, .unset_env = {"XDG_RUNTIME_DIR"}};

    HeadlessProgram app(options);
    ASSERT_FALSE(app.token().empty()) << app.log();
    EXPECT_EQ(app.call("is_recording"), "200 false");
    const fs::path own = shared / ("quorvantelix-" + std::to_string(::getuid()));
    struct stat st {};
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    Program second({.args = {"--again"}, .env = options.env, .unset_env = options.unset_env});
    int port = 0;
    std::string token;
    EXPECT_TRUE(HeadlessProgram::parse_listening(second.first_line(), port, token)) << second.log();
    EXPECT_EQ(port, app.port());
    EXPECT_EQ(second.wait_for(30s), 0);
    EXPECT_TRUE(app.program().wait_log("Second app instance requested with args: ["))
        << app.program().log_tail();
    for (int fd : listeners) {
        EXPECT_FALSE(connection_to(fd)) << "the hostile listener was reached";
        ::close(fd);
    }
    EXPECT_EQ(app.terminate(), 0);

    // A private folder that others may enter is refused, and the program says so.
    ::chmod(own.c_str(), 0777);
    Program refused(options);
    auto refusal = refused.wait_for(60s);
    ASSERT_TRUE(refusal);
    EXPECT_NE(*refusal, 0);
    EXPECT_NE(refused.log().find("is not this user's own"), std::string::npos) << refused.log_tail();
    ::close(held);
}

// One instance per data folder: a second launch on the same home with a runtime folder of its own
// (another session of the user) hands its arguments to the first and does nothing else: it records
// nothing, recovers nothing and leaves the uploads alone. A process that answers on the socket the
// lock names but is not the instance that holds the lock is never trusted.
TEST(HeadlessProgram, TwoSessionsOfOneHomeShareOneInstance) {
    const fs::path data = *qv::platform::app_data_dir();
    HeadlessProgram first;
    ASSERT_FALSE(first.token().empty()) << first.log();
    const fs::path upload = data / "uploads" / "0123456789abcdef" / "notes.txt";
    qv::test::write_file(upload, "an upload in progress");
    const fs::path other_run = qv::test::make_temp_dir("other-run");
    ::chmod(other_run.c_str(), 0700);
    {
        Program second({.args = {"--second"}, .env = {{"XDG_RUNTIME_DIR", other_run.string()}}});
        int port = 0;
        std::string token;
        EXPECT_TRUE(HeadlessProgram::parse_listening(second.first_line(), port, token)) << second.log();
        EXPECT_EQ(port, first.port());
        EXPECT_EQ(second.wait_for(30s), 0);
        EXPECT_EQ(second.log().find("Application setup complete"), std::string::npos) << second.log();
    }
    EXPECT_TRUE(first.program().wait_log("Second app instance requested with args: ["))
        << first.program().log_tail();
    EXPECT_TRUE(fs::exists(upload));
    EXPECT_TRUE(fs::is_empty(other_run)) << "the second launch made runtime files of its own";
    EXPECT_EQ(first.call("is_recording"), "200 false");
    EXPECT_EQ(first.terminate(), 0);

    // A lock held by another process whose record names a socket this test answers on.
    qv::test::write_file(upload, "an upload in progress");
    const int held = ::open((data / "instance.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const fs::path fake_socket = other_run / "fake.sock";
    const int listener = listen_at(fake_socket);
    const std::string record = "1\n" + fake_socket.string() + "\n";
    ASSERT_EQ(::ftruncate(held, 0), 0);
    ASSERT_EQ(::pwrite(held, record.data(), record.size(), 0), static_cast<ssize_t>(record.size()));
    Program third({.args = {"--third"}});
    EXPECT_EQ(third.wait_for(60s), 1);
    EXPECT_EQ(third.rest_of_stdout(), "");
    EXPECT_NE(third.log().find("Another instance of Quorvantelix (process 1) runs on this data folder"),
              std::string::npos)
        << third.log_tail();
    EXPECT_NE(third.log().find("not trusted"), std::string::npos) << third.log_tail();
    // It connected to learn who answers, and sent nothing.
    auto got = connection_to(listener);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "");
    EXPECT_TRUE(fs::exists(upload));
    ::close(listener);
    ::close(held);
}

TEST(HeadlessProgram, StoreKeepsValuesAcrossRestartsAndReadsCorruptFilesAsEmpty) {
    {
        HeadlessProgram app;
        ASSERT_NE(app.port(), 0) << app.log();
        auto set =
            app.post("plugin:store|set", R"({"path":"preferences.json","key":"show","value":{"on":true}})");
        ASSERT_TRUE(set);
        EXPECT_EQ(set->status, 200);
        auto saved = app.post("plugin:store|save", R"({"path":"preferences.json"})");
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->status, 200);
        // Only JSON stores directly in the data folder open: never the database, a subfolder or a path out.
        for (const char* path : {"../outside.json", "morquel_tavrine.sqlite", "morquel_tavrine.sqlite-wal",
                                 "models/receipt.json", "/tmp/x.json"}) {
            auto refused = app.post("plugin:store|save", Json{{"path", path}}.dump());
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->status, 400) << path;
            EXPECT_EQ(refused->body, Json(fmt::format("Store file {} is not open to the page", path)).dump());
        }
        EXPECT_EQ(app.terminate(), 0);
    }
    fs::path data = fs::path(std::getenv("XDG_DATA_HOME")) / "com.morvek.quorvantelix-v2";
    EXPECT_EQ(qv::test::read_file(data / "preferences.json"), "{\n  \"show\": {\n    \"on\": true\n  }\n}");
    // The data folder and the stores in it are their owner's alone.
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((data / "preferences.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    qv::test::write_file(data / "analytics.json", "{\"a\": 1,,,");

    HeadlessProgram app;
    ASSERT_NE(app.port(), 0) << app.log();
    auto kept = app.post("plugin:store|get", R"({"path":"preferences.json","key":"show"})");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->status, 200);
    EXPECT_EQ(kept->body, R"([{"on":true},true])");
    // A handle from load reaches the same store.
    auto rid = app.post("plugin:store|load", R"({"path":"preferences.json"})");
    ASSERT_TRUE(rid);
    EXPECT_EQ(rid->status, 200);
    auto by_rid = app.post("plugin:store|has", R"({"rid":)" + rid->body + R"(,"key":"show"})");
    ASSERT_TRUE(by_rid);
    EXPECT_EQ(by_rid->body, "true");
    auto broken = app.post("plugin:store|keys", R"({"path":"analytics.json"})");
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->status, 200);
    EXPECT_EQ(broken->body, "[]");
    EXPECT_EQ(app.terminate(), 0);
}

// A store name the page sends never reaches the program's own files: not cut at a NUL into the
// database's name, not naming the database, its journals or the core's store files. The meetings
// are all there after a restart, and a store that cannot be saved says so in the log.
TEST(HeadlessProgram, StoreNamesNeverReachTheDatabaseWhoseMeetingsOutliveARestart) {
    const fs::path data = fs::path(std::getenv("XDG_DATA_HOME")) / "com.morvek.quorvantelix-v2";
    const fs::path database = data / "morquel_tavrine.sqlite";
    auto meeting_titles = [](HeadlessProgram& app) {
        std::vector<std::string> titles;
        for (const auto& m : app.result("api_get_meetings")) titles.push_back(m.value("title", ""));
        return titles;
    };
    {
        HeadlessProgram app;
        ASSERT_NE(app.port(), 0) << app.log();
        ASSERT_EQ(app.call("initialize_fresh_database").substr(0, 3), "200") << app.log();
        const Json saved = app.result(
            "api_save_transcript",
            {{"meetingTitle", "Kept"},
             {"transcripts", Json::array({{{"id", "l1"}, {"text", "Hello"}, {"timestamp", "t"}}})}});
        ASSERT_TRUE(saved.contains("meeting_id")) << saved.dump();

        const std::vector<std::pair<std::string, std::string>> names = {
            {std::string("morquel_tavrine.sqlite\0.json", 28), "holds a control character (U+0000)"},
            {std::string("morquel_tavrine.sqlite-wal\0.json", 32), "holds a control character (U+0000)"},
            {std::string("morquel_tavrine.sqlite-shm\0.json", 32), "holds a control character (U+0000)"},
            {std::string("morquel_tavrine.sqlite-journal\0.json", 36), "holds a control character (U+0000)"},
            {std::string("morquel_tavrine.db\0.json", 24), "holds a control character (U+0000)"},
            {"morquel_tavrine.sqlite\u001b.json", "holds a control character (U+001B)"},
            {"morquel_tavrine.sqlite.json", "is not open to the page"},
            {"Morquel_Tavrine.SQLITE-wal.json", "is not open to the page"},
            {"recording_preferences.json", "is not open to the page"},
            {"onboarding-status.json", "is not open to the page"},
            {"translation_settings.json", "is not open to the page"},
        };
        for (const auto& [name, why] : names) {
            SCOPED_TRACE(Json(name).dump());
            for (const char* command : {"plugin:store|set", "plugin:store|save", "plugin:store|load"}) {
                auto r = app.post(command, Json{{"path", name}, {"key", "k"}, {"value", 1}}.dump());
                ASSERT_TRUE(r) << command;
                EXPECT_EQ(r->status, 400) << command << " " << r->body;
                EXPECT_NE(r->body.find(why), std::string::npos) << command << " " << r->body;
            }
        }
        // The core's own store files still work through its commands.
        EXPECT_EQ(app.call("get_recording_preferences").substr(0, 3), "200");

        // A store that cannot be written (a folder stands in its place) fails aloud.
        fs::create_directories(data / "blocked.json");
        ASSERT_EQ(app.post("plugin:store|set", R"({"path":"blocked.json","key":"k","value":1})")->status,
                  200);
        auto blocked = app.post("plugin:store|save", R"({"path":"blocked.json"})");
        ASSERT_TRUE(blocked);
        EXPECT_EQ(blocked->status, 400);
        EXPECT_TRUE(app.program().wait_log("Failed to save store")) << app.program().log_tail();
        EXPECT_EQ(app.terminate(), 0);
    }
    EXPECT_EQ(qv::test::read_file(database).substr(0, 16), std::string("SQLite format 3\0", 16));
    EXPECT_FALSE(fs::exists(data / "morquel_tavrine.sqlite.json"));

    HeadlessProgram again;
    ASSERT_NE(again.port(), 0) << again.log();
    EXPECT_EQ(again.log().find("Failed to initialize database"), std::string::npos) << again.log();
    const auto titles = meeting_titles(again);
    EXPECT_NE(std::find(titles.begin(), titles.end(), "Kept"), titles.end()) << again.log();
    EXPECT_EQ(again.terminate(), 0);
}

// Every reading command of the store, by path and by handle, on a store with values in it: each
// answers (the program stays up), with the values in the store's key order.
TEST(HeadlessProgram, StoreReadingCommandsAnswerOnAStoreWithValues) {
    HeadlessProgram app;
    ASSERT_NE(app.port(), 0) << app.log();
    for (const char* body : {R"({"path":"x.json","key":"b","value":{"on":true}})",
                             R"({"path":"x.json","key":"a","value":[1,"two"]})"}) {
        auto set = app.post("plugin:store|set", body);
        ASSERT_TRUE(set && set->status == 200) << app.log();
    }
    auto rid = app.post("plugin:store|load", R"({"path":"x.json"})");
    ASSERT_TRUE(rid && rid->status == 200) << app.log();
    const std::string by_path = R"({"path":"x.json"})";
    const std::string by_rid = R"({"rid":)" + rid->body + "}";
    struct Case {
        std::string command;
        std::string body;
        std::string answer;
    } cases[] = {
        {"values", by_path, R"([{"on":true},[1,"two"]])"},
        {"values", by_rid, R"([{"on":true},[1,"two"]])"},
        {"entries", by_path, R"([["b",{"on":true}],["a",[1,"two"]]])"},
        {"entries", by_rid, R"([["b",{"on":true}],["a",[1,"two"]]])"},
        {"keys", by_path, R"(["b","a"])"},
        {"length", by_rid, "2"},
    };
    for (const auto& c : cases) {
        auto r = app.post("plugin:store|" + c.command, c.body);
        ASSERT_TRUE(r) << c.command << " " << c.body << ": no answer\n" << app.log();
        EXPECT_EQ(r->status, 200) << c.command << " " << c.body;
        EXPECT_EQ(r->body, c.answer) << c.command << " " << c.body;
    }
    EXPECT_EQ(app.terminate(), 0);
}

TEST(HeadlessProgram, ServesLocalFilesOnlyInsideTheAssetScopeAndRoutesPluginCalls) {
    fs::path data = fs::path(std::getenv("XDG_DATA_HOME")) / "com.morvek.quorvantelix-v2";
    qv::test::write_file(data / "inside.txt", "inside");
    fs::path outside = qv::test::make_temp_dir("outside") / "secret.txt";
    qv::test::write_file(outside, "secret");

    HeadlessProgram app;
    ASSERT_NE(app.port(), 0) << app.log();
    auto cli_owner = app.client();
    auto& cli = *cli_owner;
    auto get = [&](const fs::path& p) {
        std::string encoded;
        for (unsigned char c : p.string()) {
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.')
                encoded.push_back(static_cast<char>(c));
            else
                encoded += fmt::format("%{:02X}", c);
        }
        return cli.Get(("/asset/" + encoded).c_str(), app.auth());
    };
    // Nothing of the data folder is served, the database least of all; only files granted at run
    // time are (the meeting audio tests show those).
    qv::test::write_file(data / "morquel_tavrine.sqlite", "SQLite format 3");
    for (const fs::path& p : {data / "inside.txt", data / "morquel_tavrine.sqlite", outside,
                              data / ".." / ".." / "outside.txt", data / "missing.txt"}) {
        auto refused = get(p);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 403) << p;
    }

    struct Case {
        const char* command;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"plugin:app|version", 200, "\"2.0.0\""},
        {"plugin:fs|read_file", 400, "\"plugin fs not found\""},
        {"plugin:store|frobnicate", 400, "\"Command plugin:store|frobnicate not allowed by ACL\""},
        {"plugin:window|close", 400, "\"Command plugin:window|close not allowed by ACL\""},
        {"plugin:menu|new", 400, "\"Command new not found\""},
        {"plugin:window|title", 200, "\"Quorvantelix\""},
    };
    for (const auto& c : cases) {
        auto r = app.post(c.command, R"({"path":"x.json"})");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.command;
        EXPECT_EQ(r->body, c.body) << c.command;
    }
    EXPECT_EQ(app.terminate(), 0);
}

TEST(WindowProgram, SecondLaunchReachesTheWindowedInstanceAndSigtermEndsIt) {
    qv::test::Xvfb x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    ::umask(022);  // the mask many systems give their users
    Program first({.display = x.display()});
    ASSERT_TRUE(first.wait_log("Application setup complete", 60s)) << first.log();
    // Whatever the windowed program and the web engine's processes made in the user's data and
    // cache folders (the pages' storage, the models and settings folders) is the owner's alone.
    for (const char* variable : {"XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        const fs::path folder = std::getenv(variable);
        std::size_t seen = 0;
        for (const auto& e : fs::recursive_directory_iterator(folder)) {
            if (e.is_symlink()) continue;
            ++seen;
            EXPECT_EQ(e.symlink_status().permissions() & (fs::perms::group_all | fs::perms::others_all),
                      fs::perms::none)
                << e.path();
        }
        EXPECT_GT(seen, 0u) << variable;
    }
    {
        Program second({.args = {"--again"}, .display = x.display()});
        auto status = second.wait_for(60s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0);
    }
    EXPECT_TRUE(first.wait_log("Second app instance requested with args: [\"" +
                               (qv::test::binary_dir() / "quorvantelix").string() + "\", \"--again\"]"))
        << first.log();
    EXPECT_TRUE(first.running());
    EXPECT_EQ(first.terminate(), 0);
    EXPECT_TRUE(in_order(first.log(),
                         {"Application exiting, cleaning up resources...", "Application cleanup complete"}));
}

}  // namespace
