// The database in the real program, headless: a first launch announced and ended through the
// commands, the database opened at the next start and closed at exit, and an unopenable file that
// stops the start-up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The program in headless mode with its own data folder; standard error on a terminal so it logs
// every line there.
class Program {
public:
    explicit Program(const fs::path& data_home) {
        const std::string exe = (qv::test::binary_dir() / "quorvantelix").string();
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
        pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ < 0) std::abort();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::setenv("QUORVANTELIX_HEADLESS", "1", 1);
            ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
            ::unsetenv("QUORVANTELIX_PORT");
            ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
        reader_ = std::thread([this] {
            char buf[4096];
            for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;) {
                std::lock_guard lock(mutex_);
                log_.append(buf, static_cast<std::size_t>(n));
            }
        });
    }
    ~Program() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            wait_for(30s);
        }
        if (reader_.joinable()) reader_.join();
        ::close(master_);
        ::close(out_);
    }
    std::string first_line() {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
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
    std::optional<int> wait_for(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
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
    std::string log() {
        std::lock_guard lock(mutex_);
        return log_;
    }
    bool wait_log(const std::string& text) {
        for (int i = 0; i < 1500; ++i) {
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

struct Headless {
    std::unique_ptr<Program> program;
    int port = 0;
    std::string token;

    explicit Headless(const fs::path& data_home) : program(std::make_unique<Program>(data_home)) {
        static const std::regex re(
            R"(^Quorvantelix listening on http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64})$)");
        const std::string line = program->first_line();
        std::smatch m;
        if (std::regex_match(line, m, re)) {
            port = std::stoi(m[1]);
            token = m[2];
        }
    }
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(60, 0);
        return c;
    }
    httplib::Headers auth() const { return {{"Authorization", "Bearer " + token}}; }
    std::string call(const std::string& command, const std::string& body = "{}") const {
        auto r = client().Post(("/ipc/" + command).c_str(), auth(), body, "application/json");
        return r ? std::to_string(r->status) + " " + r->body : "no answer";
    }
};

bool in_order(const std::string& text, const std::vector<std::string>& needles) {
    std::size_t pos = 0;
    for (const auto& n : needles) {
        pos = text.find(n, pos);
        if (pos == std::string::npos) return false;
        pos += n.size();
    }
    return true;
}

TEST(DatabaseInProgram, FirstLaunchThenFreshDatabaseThenReopenedAtNextStart) {
    const fs::path data_home = qv::test::make_temp_dir("xdg-data");
    const fs::path database = data_home / "com.morvek.quorvantelix-v2" / "morquel_tavrine.sqlite";
    {
        Headless app(data_home);
        ASSERT_NE(app.port, 0) << app.program->log();
        ASSERT_TRUE(app.program->wait_log("Emitted first-launch-detected after delay")) << app.program->log();
        EXPECT_FALSE(fs::exists(database));
        EXPECT_EQ(app.call("check_first_launch"), "200 true");

        std::atomic<bool> connected{false};
        std::string events;
        std::mutex mutex;
        std::thread reader([&] {
            app.client().Get("/events", app.auth(), [&](const char* data, std::size_t len) {
                std::lock_guard lock(mutex);
                events.append(data, len);
                connected = true;
                return events.find("database-initialized") == std::string::npos;
            });
        });
        for (int i = 0; i < 600 && !connected; ++i) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(connected);
        EXPECT_EQ(app.call("initialize_fresh_database"), "200 null");
        reader.join();
        EXPECT_NE(events.find(R"(data: {"event":"database-initialized","payload":null})"), std::string::npos)
            << events;
        EXPECT_EQ(app.call("check_first_launch"), "200 false");
        EXPECT_EQ(app.call("import_and_initialize_database"),
                  "400 \"invalid args `legacyDbPath` for command `import_and_initialize_database`: command "
                  "import_and_initialize_database missing required key legacyDbPath\"");
        EXPECT_EQ(app.program->terminate(), 0);
        EXPECT_TRUE(
            in_order(app.program->log(),
                     {"First launch detected - will notify window when ready", "Initializing fresh database",
                      "Creating database at", "Fresh database initialized successfully with default models",
                      "Application exiting, cleaning up resources...", "Starting database cleanup...",
                      "Starting database cleanup...", "WAL checkpoint completed successfully",
                      "Database connection pool closed", "Database cleanup completed successfully",
                      "Application cleanup complete"}))
            << app.program->log();
    }
    ASSERT_TRUE(fs::exists(database));
    {
        Headless app(data_home);
        ASSERT_NE(app.port, 0) << app.program->log();
        ASSERT_TRUE(app.program->wait_log("Initializing bundled templates directory..."));
        EXPECT_TRUE(
            in_order(app.program->log(), {"Database opened successfully", "Database initialized successfully",
                                          "Initializing bundled templates directory..."}))
            << app.program->log();
        EXPECT_EQ(app.call("check_first_launch"), "200 false");
        EXPECT_EQ(app.program->terminate(), 0);
    }
}

TEST(DatabaseInProgram, UnopenableDatabaseStopsTheStartup) {
    const fs::path data_home = qv::test::make_temp_dir("xdg-data");
    const fs::path dir = data_home / "com.morvek.quorvantelix-v2";
    fs::create_directories(dir);
    qv::test::write_file(dir / "morquel_tavrine.sqlite", std::string(8192, '\x7f'));
    Program program(data_home);
    auto status = program.wait_for(60s);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_TRUE(program.wait_log("Failed to initialize database")) << program.log();
    EXPECT_NE(program.log().find("file is not a database"), std::string::npos) << program.log();
    EXPECT_EQ(program.log().find("Initializing bundled templates directory..."), std::string::npos);
}

}  // namespace
