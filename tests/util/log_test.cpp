#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

#include "support/test_env.hpp"
#include "util/log.hpp"

namespace fs = std::filesystem;
using qv::test::binary_dir;

namespace {

struct ProbeRun {
    std::string err;
    int status = -1;
};

std::string probe() { return (binary_dir() / "tests" / "qv_log_probe").string(); }

std::string drain(int fd) {
    std::string out;
    char buf[4096];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EOF, or EIO once the pty's slave side is closed
        }
    }
    return out;
}

void exec_probe(const std::string& arg, const std::vector<std::string>& unset_vars) {
    for (const auto& v : unset_vars) ::unsetenv(v.c_str());
    ::execl(probe().c_str(), probe().c_str(), arg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
}

// Standard error on a pseudo-terminal.
ProbeRun run_on_pty(const std::string& arg) {
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) exec_probe(arg, {});
    ProbeRun r;
    r.err = drain(master);
    ::close(master);
    ::waitpid(pid, &r.status, 0);
    return r;
}

// Standard error on a pipe.
ProbeRun run_on_pipe(const std::string& arg, const std::vector<std::string>& unset_vars = {}) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 2);
        ::close(fds[0]);
        ::close(fds[1]);
        exec_probe(arg, unset_vars);
    }
    ::close(fds[1]);
    ProbeRun r;
    r.err = drain(fds[0]);
    ::close(fds[0]);
    ::waitpid(pid, &r.status, 0);
    return r;
}

fs::path log_dir() { return fs::path(std::getenv("XDG_STATE_HOME")) / "Quorvantelix v2"; }

const std::regex SECOND_LINE(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (ERROR|WARN |INFO ) [^\]]+\] .*$)");
const std::regex MILLI_LINE(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (ERROR|WARN |INFO ) [^\]]+\] .*$)");

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

}  // namespace

TEST(Logging, TerminalModeWritesInfoToStandardErrorAndNoFile) {
    ProbeRun r = run_on_pty("levels");
    auto lines = lines_of(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines[0], SECOND_LINE)) << lines[0];
    EXPECT_NE(lines[0].find(" INFO  quorvantelix] Starting application..."), std::string::npos) << lines[0];
    EXPECT_NE(r.err.find("INFO  app_lib::database::manager] info line"), std::string::npos);
    EXPECT_NE(r.err.find("WARN  app_lib::database::manager] warn line"), std::string::npos);
    EXPECT_NE(r.err.find("    second line"), std::string::npos);
    EXPECT_EQ(r.err.find("never shown"), std::string::npos);
    EXPECT_FALSE(fs::exists(log_dir() / "quorvantelix.log"));
}

TEST(Logging, FileModeKeepsWarningsAndLatencyInfoWithMilliseconds) {
    ProbeRun r = run_on_pipe("levels");
    EXPECT_EQ(r.err, "");
    fs::path file = log_dir() / "quorvantelix.log";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::status(log_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    auto lines = lines_of(qv::test::read_file(file));
    std::vector<std::string> expected_tails = {
        "WARN  app_lib::database::manager] warn line",
        "ERROR app_lib::audio] error line",
        "    second line",
        "INFO  quorvantelix_latency] trace=1 stage=x elapsed_us=5",
        "INFO  quorvantelix_latency_extra] prefix rule",
    };
    ASSERT_EQ(lines.size(), expected_tails.size()) << qv::test::read_file(file);
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].ends_with(expected_tails[i])) << lines[i];
        if (i != 2) {
            EXPECT_TRUE(std::regex_match(lines[i], MILLI_LINE)) << lines[i];
        }
    }
    // Appending, never truncating: a second run adds the same lines again.
    run_on_pipe("levels");
    EXPECT_EQ(lines_of(qv::test::read_file(file)).size(), 2 * expected_tails.size());
}

// The log holds meeting names: one written before logs were private is made private too.
TEST(Logging, ALogFromBeforeIsMadeTheOwnersAlone) {
    fs::remove_all(log_dir());
    const mode_t before = ::umask(022);
    fs::create_directories(log_dir());
    qv::test::write_file(log_dir() / "quorvantelix.log", "an old line\n");
    qv::test::write_file(log_dir() / "quorvantelix.previous.log", "an older line\n");
    ::chmod(log_dir().c_str(), 0755);
    ::chmod((log_dir() / "quorvantelix.log").c_str(), 0644);
    ::chmod((log_dir() / "quorvantelix.previous.log").c_str(), 0644);
    ProbeRun r = run_on_pipe("levels");
    ::umask(before);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(fs::status(log_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
    for (const char* name : {"quorvantelix.log", "quorvantelix.previous.log"})
        EXPECT_EQ(fs::status(log_dir() / name).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << name;
    EXPECT_EQ(qv::test::read_file(log_dir() / "quorvantelix.log").rfind("an old line\n", 0), 0u);
    fs::remove_all(log_dir());
}

TEST(Logging, RollsOverOnlyStrictlyLargerFiles) {
    struct Case {
        std::uintmax_t size;
        bool rolled;
    };
    for (Case c : {Case{qv::log::ROLLOVER_BYTES, false}, Case{qv::log::ROLLOVER_BYTES + 1, true}}) {
        SCOPED_TRACE(c.size);
        fs::remove_all(log_dir());
        fs::create_directories(log_dir());
        fs::path file = log_dir() / "quorvantelix.log";
        fs::path previous = log_dir() / "quorvantelix.previous.log";
        qv::test::write_file(previous, "older previous log");
        qv::test::write_file(file, std::string(c.size, 'x'));
        run_on_pipe("levels");
        if (c.rolled) {
            EXPECT_EQ(fs::file_size(previous), c.size);
        } else {
            // The file stays in place and takes the first line; the next one finds it over the
            // threshold and rolls it over while the program runs.
            const std::string moved = qv::test::read_file(previous);
            EXPECT_GT(moved.size(), c.size);
            EXPECT_EQ(moved.find_first_not_of('x'), c.size);
            EXPECT_EQ(lines_of(moved.substr(c.size)).size(), 1u);
        }
        EXPECT_LT(fs::file_size(file), 4096u);
    }
}

TEST(Logging, RollsOverWhileRunningOnceTheFileGrowsPastTheThreshold) {
    fs::remove_all(log_dir());
    run_on_pipe("flood");
    const fs::path file = log_dir() / "quorvantelix.log";
    const fs::path previous = log_dir() / "quorvantelix.previous.log";
    ASSERT_TRUE(fs::exists(previous)) << "15 MB of lines and no rollover";
    EXPECT_GT(fs::file_size(previous), qv::log::ROLLOVER_BYTES);
    EXPECT_LT(fs::file_size(previous), qv::log::ROLLOVER_BYTES + 400);
    EXPECT_LT(fs::file_size(file), qv::log::ROLLOVER_BYTES);
    // No line is lost or split across the two files.
    auto lines = lines_of(qv::test::read_file(previous));
    auto rest = lines_of(qv::test::read_file(file));
    lines.insert(lines.end(), rest.begin(), rest.end());
    ASSERT_EQ(lines.size(), 50'000u);
    EXPECT_NE(lines.front().find("] 0 fff"), std::string::npos) << lines.front();
    EXPECT_NE(lines.back().find("] 49999 fff"), std::string::npos) << lines.back();
}

TEST(Logging, AMessageQuotingAHugeValueIsCut) {
    fs::remove_all(log_dir());
    run_on_pipe("long");
    auto lines = lines_of(qv::test::read_file(log_dir() / "quorvantelix.log"));
    ASSERT_EQ(lines.size(), 2u);
    // The message's first 1,024 bytes, then "…".
    EXPECT_NE(lines[0].find("] value " + std::string(1018, 'v') + "\xE2\x80\xA6"), std::string::npos)
        << lines[0].substr(0, 300);
    for (const auto& line : lines) EXPECT_LT(line.size(), 1100u);
    EXPECT_NE(lines[1].find("] view vvv"), std::string::npos);
}

// No control character of a value reaches the log raw: a value's CR, LF and ESC are written as
// escapes, so it can neither start a line nor drive a terminal; a message's own line feeds give its
// indented lines, and a value quoted as lines keeps its line feeds the same way.
TEST(Logging, ControlCharactersOfValuesAreEscaped) {
    fs::remove_all(log_dir());
    run_on_pipe("controls");
    const std::string text = qv::test::read_file(log_dir() / "quorvantelix.log");
    auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 4u) << text;
    auto message = [&](std::size_t i) { return lines[i].substr(lines[i].find("] ") + 2); };
    EXPECT_EQ(message(0), "args a\\r\\nb\\u{1b}[31mred\\u{7f}\\u{9b}\xc3\xa9 and  x\\ty|2.50 lines one");
    EXPECT_EQ(lines[1], "    two\\r");
    EXPECT_EQ(message(2), "own");
    EXPECT_EQ(lines[3], "    text\\u{1b}! v\\n");
    for (char c : text) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
    EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos);
}

TEST(Logging, WithoutAnyHomeFileModeFallsBackToStandardError) {
    ProbeRun r = run_on_pipe("levels", {"HOME", "XDG_STATE_HOME"});
    auto lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 5u) << r.err;
    EXPECT_TRUE(std::regex_match(lines[0], MILLI_LINE)) << lines[0];
    EXPECT_NE(r.err.find("warn line"), std::string::npos);
    EXPECT_FALSE(fs::exists(log_dir()));
}

TEST(Logging, LinesOfEightThreadsNeverInterleave) {
    run_on_pipe("threads");
    auto lines = lines_of(qv::test::read_file(log_dir() / "quorvantelix.log"));
    ASSERT_EQ(lines.size(), 8u * 500u);
    const std::regex whole(R"(^\[[^\]]*Z WARN  t\] ([a-h])\1{199}$)");
    for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

TEST(Logging, FormatsFixedInstant) {
    // 2026-12-15T10:00:00.042Z
    const std::int64_t ms = 1797328800042;
    EXPECT_EQ(qv::log::format_line(qv::log::Level::Info, "quorvantelix", "Starting application...", ms, false),
              "[2026-12-15T10:00:00Z INFO  quorvantelix] Starting application...\n");
    EXPECT_EQ(qv::log::format_line(qv::log::Level::Warn, "a::b", "one\ntwo", ms, true),
              "[2026-12-15T10:00:00.042Z WARN  a::b] one\n    two\n");
}
