// The real program: in headless mode the listening line, the token, Host and Origin rules, calls,
// the event stream, single instance, the store across restarts and the exit on SIGTERM; in window
// mode on a private X server, the second launch and the exit.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include "app/xvfb.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Positions of each needle in order; fails when one is missing or out of order.
::testing::AssertionResult in_order(const std::string& text, const std::vector<std::string>& needles) {
    std::size_t pos = 0;
    for (const auto& n : needles) {
        auto found = text.find(n, pos);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "missing (in order) \"" << n << "\" in:\n" << text;
        pos = found + n.size();
    }
    return ::testing::AssertionSuccess();
}

// The program with standard output on a pipe and standard error on a terminal (so it logs every
// line there); a reader thread collects the log.
class Program {
public:
    // `display` empty: headless; else window mode on that X display.
    explicit Program(std::vector<std::string> extra = {}, std::string display = {}) {
        std::vector<std::string> argv = {(qv::test::binary_dir() / "quorvantelix").string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
        pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ < 0) std::abort();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            if (display.empty()) {
                ::setenv("QUORVANTELIX_HEADLESS", "1", 1);
            } else {
                ::unsetenv("QUORVANTELIX_HEADLESS");
                ::unsetenv("WAYLAND_DISPLAY");
                ::setenv("DISPLAY", display.c_str(), 1);
            }
            ::unsetenv("QUORVANTELIX_PORT");
            std::vector<char*> cargv;
            for (auto& a : argv) cargv.push_back(a.data());
            cargv.push_back(nullptr);
            ::execv(cargv[0], cargv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
        reader_ = std::thread([this] {
            char buf[4096];
            while (true) {
                ssize_t n = ::read(master_, buf, sizeof buf);
                if (n <= 0) return;
                std::lock_guard lock(mutex_);
                log_.append(buf, static_cast<std::size_t>(n));
            }
        });
    }
    ~Program() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            wait_for(30s);
        }
        if (reader_.joinable()) reader_.join();
        ::close(master_);
        ::close(out_);
    }

    // The first line of standard output, or "" when none comes in time or the program ends first.
    std::string first_line(std::chrono::milliseconds limit = 60s) {
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char c;
            if (::read(out_, &c, 1) != 1) return "";
            if (c == '\n') return line;
            line.push_back(c);
        }
        return "";
    }
    std::string rest_of_stdout() {
        std::string out;
        char buf[512];
        ssize_t n;
        while ((n = ::read(out_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }

    std::optional<int> wait_for(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int st = 0;
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
        return status_;
    }
    int terminate() {
        ::kill(pid_, SIGTERM);
        return wait_for(30s).value_or(-1);
    }
    bool running() { return !wait_for(0ms); }
    std::string log() {
        std::lock_guard lock(mutex_);
        return log_;
    }
    // Waits until the log holds `text`.
    bool wait_log(const std::string& text, std::chrono::milliseconds limit = 30s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    int master_ = -1;
    int out_ = -1;
    std::optional<int> status_;
    std::thread reader_;
    std::mutex mutex_;  // guards log_
    std::string log_;
};

struct Running {
    std::unique_ptr<Program> program;
    int port = 0;
    std::string token;

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(30, 0);
        return c;
    }
    httplib::Headers auth() const { return {{"Authorization", "Bearer " + token}}; }
    httplib::Result call(const std::string& command, const std::string& body = "{}") const {
        return client().Post(("/ipc/" + command).c_str(), auth(), body, "application/json");
    }
    int terminate() { return program->terminate(); }
};

bool parse_listening(const std::string& line, int& port, std::string& token) {
    static const std::regex re(
        R"(^Quorvantelix listening on http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64})$)");
    std::smatch m;
    if (!std::regex_match(line, m, re)) return false;
    port = std::stoi(m[1]);
    token = m[2];
    return true;
}

Running start_program() {
    Running r;
    r.program = std::make_unique<Program>();
    std::string line = r.program->first_line();
    EXPECT_TRUE(parse_listening(line, r.port, r.token)) << "line: " << line << "\nlog:\n" << r.program->log();
    return r;
}

TEST(HeadlessProgram, AnswersCallsOnlyWithTheTokenAndItsOwnHost) {
    Running app = start_program();
    ASSERT_NE(app.port, 0);

    auto status = app.call("get_transcription_status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    EXPECT_EQ(status->body, R"({"chunks_in_queue":0,"is_processing":false,"last_activity_ms":0})");

    for (const char* name : {"Get_Transcription_Status", "api_get_auto_generate_setting"}) {
        auto wrong = app.call(name);
        ASSERT_TRUE(wrong);
        EXPECT_EQ(wrong->status, 400);
        EXPECT_EQ(wrong->body, std::string("\"Command ") + name + " not found\"");
    }

    auto cli = app.client();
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
        {"Host", "localhost:" + std::to_string(app.port), 403},
        {"Origin", "http://evil.example", 403},
        {"Origin", "null", 403},
        {"Origin", "http://127.0.0.1:" + std::to_string(app.port), 200},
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

    // The page load with ?token= sets the cookie that later page requests carry.
    auto page = cli.Get(("/?token=" + app.token).c_str());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("__quorvantelix__/bridge.js"), std::string::npos);
    EXPECT_TRUE(page->has_header("Content-Security-Policy"));
    std::string cookie = page->get_header_value("Set-Cookie");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
    auto by_cookie = cli.Post("/ipc/get_transcription_status",
                              {{"Cookie", cookie.substr(0, cookie.find(';'))}}, "{}", "application/json");
    ASSERT_TRUE(by_cookie);
    EXPECT_EQ(by_cookie->status, 200);

    // Malformed and duplicate-key payloads are refused before any command runs.
    auto dup = app.call("get_transcription_status", R"({"a":1,"a":2})");
    ASSERT_TRUE(dup);
    EXPECT_EQ(dup->status, 400);
    EXPECT_EQ(dup->body, "\"duplicate field `a`\"");

    EXPECT_EQ(app.terminate(), 0);
}

TEST(HeadlessProgram, StreamsEventsThatPagesEmit) {
    Running app = start_program();
    ASSERT_NE(app.port, 0);
    std::atomic<bool> connected{false};
    std::string received;
    std::mutex mutex;
    std::thread reader([&] {
        auto cli = app.client();
        cli.Get("/events", app.auth(), [&](const char* data, std::size_t len) {
            std::lock_guard lock(mutex);
            received.append(data, len);
            connected = true;
            return received.find("placeholder-echo") == std::string::npos;
        });
    });
    for (int i = 0; i < 600 && !connected; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(connected);
    auto emitted = app.call("plugin:event|emit", R"({"event":"placeholder-echo","payload":{"n":1}})");
    ASSERT_TRUE(emitted);
    EXPECT_EQ(emitted->status, 200);
    reader.join();
    EXPECT_NE(received.find(R"(data: {"event":"placeholder-echo","payload":{"n":1}})"), std::string::npos)
        << received;
    EXPECT_EQ(app.terminate(), 0);
}

TEST(HeadlessProgram, ExitsCleanlyOnSigterm) {
    Running app = start_program();
    ASSERT_NE(app.port, 0);
    EXPECT_EQ(app.terminate(), 0);
    EXPECT_TRUE(in_order(
        app.program->log(),
        {"Starting application...", "Application setup complete", "Initializing notification system...",
         "Initializing bundled templates directory...", "Application exiting, cleaning up resources...",
         "AppState not available for database cleanup (likely first launch)", "Cleaning up sidecar...",
         "Application cleanup complete"}));
}

TEST(HeadlessProgram, SecondLaunchHandsOverItsArgumentsAndExits) {
    Running first = start_program();
    ASSERT_NE(first.port, 0);
    {
        Program second({"--open", "a \"b\""});
        auto status = second.wait_for(60s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0);
        EXPECT_EQ(second.rest_of_stdout(), "");  // the second never listens
    }
    // The first has logged the hand-over and keeps serving.
    std::string expected = "Second app instance requested with args: [\"" +
                           (qv::test::binary_dir() / "quorvantelix").string() +
                           "\", \"--open\", \"a \\\"b\\\"\"], cwd: \"" + fs::current_path().string() + "\"";
    EXPECT_TRUE(first.program->wait_log(expected)) << first.program->log();
    auto still = first.call("get_transcription_status");
    ASSERT_TRUE(still);
    EXPECT_EQ(still->status, 200);
    EXPECT_EQ(first.terminate(), 0);
}

TEST(HeadlessProgram, TwoRunsStartedAtOnceLeaveOneInstance) {
    Program a;
    Program b;
    // Exactly one prints the listening line; the other hands over and exits 0.
    Program* programs[] = {&a, &b};
    int listening = 0;
    int exited_ok = 0;
    for (auto* p : programs) {
        int port = 0;
        std::string token;
        if (parse_listening(p->first_line(), port, token)) {
            ++listening;
            continue;
        }
        if (p->wait_for(30s) == 0) ++exited_ok;
    }
    EXPECT_EQ(listening, 1);
    EXPECT_EQ(exited_ok, 1);
    for (auto* p : programs) {
        if (p->running()) {
            EXPECT_EQ(p->terminate(), 0);
        }
    }
}

TEST(HeadlessProgram, StoreKeepsValuesAcrossRestartsAndReadsCorruptFilesAsEmpty) {
    {
        Running app = start_program();
        ASSERT_NE(app.port, 0);
        auto set = app.call("plugin:store|set", R"({"path":"prefs.json","key":"show","value":{"on":true}})");
        ASSERT_TRUE(set);
        EXPECT_EQ(set->status, 200);
        auto saved = app.call("plugin:store|save", R"({"path":"prefs.json"})");
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->status, 200);
        auto escape = app.call("plugin:store|get", R"({"path":"../outside.json","key":"x"})");
        ASSERT_TRUE(escape);
        EXPECT_EQ(escape->status, 400);
        EXPECT_EQ(app.terminate(), 0);
    }
    fs::path data = fs::path(std::getenv("XDG_DATA_HOME")) / "com.morvek.quorvantelix-v2";
    EXPECT_EQ(qv::test::read_file(data / "prefs.json"), "{\n  \"show\": {\n    \"on\": true\n  }\n}");
    qv::test::write_file(data / "broken.json", "{\"a\": 1,,,");

    Running app = start_program();
    ASSERT_NE(app.port, 0);
    auto kept = app.call("plugin:store|get", R"({"path":"prefs.json","key":"show"})");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->status, 200);
    EXPECT_EQ(kept->body, R"([{"on":true},true])");
    // A handle from load reaches the same store.
    auto rid = app.call("plugin:store|load", R"({"path":"prefs.json"})");
    ASSERT_TRUE(rid);
    EXPECT_EQ(rid->status, 200);
    auto by_rid = app.call("plugin:store|has", R"({"rid":)" + rid->body + R"(,"key":"show"})");
    ASSERT_TRUE(by_rid);
    EXPECT_EQ(by_rid->body, "true");
    auto broken = app.call("plugin:store|keys", R"({"path":"broken.json"})");
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->status, 200);
    EXPECT_EQ(broken->body, "[]");
    EXPECT_EQ(app.terminate(), 0);
}

TEST(HeadlessProgram, ServesLocalFilesOnlyInsideTheAssetScopeAndRoutesPluginCalls) {
    fs::path data = fs::path(std::getenv("XDG_DATA_HOME")) / "com.morvek.quorvantelix-v2";
    qv::test::write_file(data / "inside.txt", "inside");
    fs::path outside = qv::test::make_temp_dir("outside") / "secret.txt";
    qv::test::write_file(outside, "secret");

    Running app = start_program();
    ASSERT_NE(app.port, 0);
    auto cli = app.client();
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
    auto in = get(data / "inside.txt");
    ASSERT_TRUE(in);
    EXPECT_EQ(in->status, 200);
    EXPECT_EQ(in->body, "inside");
    for (const fs::path& p : {outside, data / ".." / ".." / "outside.txt", data / "missing.txt"}) {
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
        {"plugin:window|title", 200, "\"Quorvantelix v2\""},
    };
    for (const auto& c : cases) {
        auto r = app.call(c.command, R"({"path":"x.json"})");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.command;
        EXPECT_EQ(r->body, c.body) << c.command;
    }
    EXPECT_EQ(app.terminate(), 0);
}

TEST(WindowProgram, SecondLaunchReachesTheWindowedInstanceAndSigtermEndsIt) {
    qv::test::Xvfb x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    Program first({}, x.display());
    ASSERT_TRUE(first.wait_log("Application setup complete", 60s)) << first.log();
    {
        Program second({"--again"}, x.display());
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
