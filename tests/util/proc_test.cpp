#include "util/proc.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "support/test_env.hpp"

using namespace qv::proc;
using namespace std::chrono_literals;

namespace {

Options sh(const std::string& script) {
    Options o;
    o.argv = {"/bin/sh", "-c", script};
    return o;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

}  // namespace

TEST(Child, StopKillsAChildThatIgnoresSigtermAfterTheGrace) {
    auto child = Child::start(sh("trap '' TERM; echo ready; while :; do sleep 0.05; done"));
    ASSERT_TRUE(child) << child.error();
    ASSERT_EQ(child->read_line(10s).text, "ready");
    ExitStatus st = child->stop(100ms);
    EXPECT_EQ(st.signal, SIGKILL) << st.describe();
    EXPECT_FALSE(child->running());
    EXPECT_EQ(st.describe(), "signal: 9 (SIGKILL)");
}

TEST(Child, StopEndsACooperativeChildWithSigterm) {
    auto child = Child::start(sh("echo ready; exec sleep 30"));
    ASSERT_TRUE(child);
    ASSERT_EQ(child->read_line(10s).text, "ready");
    EXPECT_EQ(child->stop(10s).signal, SIGTERM);
}

TEST(Child, GetsNoDescriptorOfTheParent) {
    // Descriptors opened without close-on-exec, one of them far above the usual numbers.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    ASSERT_EQ(::dup2(leaked, 50), 50);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);

    auto r = run({"ls", "/proc/self/fd"}, 10s);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->status.success()) << r->err;
    std::set<std::string> fds;
    for (auto& l : lines_of(r->out)) fds.insert(l);
    // 0..2 are the child's standard streams; 3 is the folder ls itself is listing.
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"})) << r->out;
    for (int fd : {leaked, 50, p[0], p[1]}) ::close(fd);
}

TEST(Child, GetsTheChosenDescriptorAsItsThirdAndNoOther) {
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    Options o = sh("ls /proc/self/fd; read -r line <&3; echo \"$line\"");
    o.fd3 = p[0];
    auto child = Child::start(o);
    ::close(p[0]);
    ASSERT_TRUE(child) << child.error();
    ASSERT_EQ(::write(p[1], "through three\n", 14), 14);
    ::close(p[1]);
    std::set<std::string> fds;
    std::string last;
    for (Line l = child->read_line(10s); l.status == ReadStatus::line; l = child->read_line(10s)) {
        fds.insert(l.text);
        last = l.text;
    }
    EXPECT_EQ(last, "through three");
    fds.erase(last);
    // 0..3 its own; 4 is the folder ls itself is listing.
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3", "4"}));
    const auto status = child->wait_for(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
    ::close(leaked);
}

TEST(Child, RunsWithTheChosenEnvironmentAndFolder) {
    ::setenv("QV_PROC_INHERITED", "yes", 1);
    ::setenv("QV_PROC_DROPPED", "yes", 1);
    Options o;
    o.argv = {"env"};
    o.set_env = {{"QV_PROC_SET", "a b=c"}};
    o.unset_env = {"QV_PROC_DROPPED"};
    auto r = run(o, 10s);
    ASSERT_TRUE(r) << r.error();
    auto lines = lines_of(r->out);
    auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    EXPECT_TRUE(has("QV_PROC_INHERITED=yes"));
    EXPECT_TRUE(has("QV_PROC_SET=a b=c"));
    EXPECT_FALSE(has("QV_PROC_DROPPED=yes"));

    o.clear_env = true;
    o.argv = {"/usr/bin/env"};
    r = run(o, 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "QV_PROC_SET=a b=c\n");

    auto dir = qv::test::make_temp_dir("cwd");
    Options in_dir = sh("pwd");
    in_dir.cwd = dir;
    r = run(in_dir, 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, std::filesystem::canonical(dir).string() + "\n");
}

TEST(Child, ReadsLinesAndCollectsStderr) {
    auto child = Child::start(sh("printf 'one\\ntwo\\n' ; echo oops >&2; printf last"));
    ASSERT_TRUE(child);
    std::vector<std::string> got;
    for (Line l = child->read_line(10s); l.status == ReadStatus::line; l = child->read_line(10s))
        got.push_back(l.text);
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "last"}));
    EXPECT_EQ(child->read_line(10s).status, ReadStatus::eof);
    auto st = child->wait_for(10s);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->success());
    EXPECT_EQ(child->take_stderr(), "oops\n");
}

TEST(Child, ReadLineTimesOutWhileTheChildIsSilent) {
    auto child = Child::start(sh("exec sleep 30"));
    ASSERT_TRUE(child);
    EXPECT_EQ(child->read_line(50ms).status, ReadStatus::timed_out);
    EXPECT_FALSE(child->try_wait());
    EXPECT_FALSE(child->wait_for(20ms));
}

TEST(Child, WritesAndClosesStdin) {
    Options o;
    o.argv = {"cat"};
    o.stdin_mode = Stdio::pipe;
    auto child = Child::start(o);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->write_stdin("hello\nworld", 10s));
    child->close_stdin();
    Output out = child->read_all(10s);
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.out, "hello\nworld");
}

TEST(Child, WritingToAGoneChildFailsInsteadOfEndingUs) {
    Options o = sh("exit 0");
    o.stdin_mode = Stdio::pipe;
    auto child = Child::start(o);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait_for(10s));
    EXPECT_FALSE(child->write_stdin(std::string(1 << 20, 'x'), 10s));
}

TEST(Child, DestructorEndsAndReapsARunningChild) {
    pid_t pid;
    {
        auto child = Child::start(sh("trap '' TERM; exec sleep 30"));
        ASSERT_TRUE(child);
        pid = child->pid();
    }
    // Reaped, not a zombie: the process id no longer exists.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(Child, ReportsAProgramThatCannotStart) {
    auto r = Child::start([] {
        Options o;
        o.argv = {"qv-no-such-program"};
        return o;
    }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cannot start `qv-no-such-program`: No such file or directory");
    Options o = sh("true");
    o.cwd = "/nonexistent/qv";
    EXPECT_EQ(Child::start(o).error(), "cannot enter `/nonexistent/qv`: No such file or directory");
}

TEST(Run, KillsAtTheTimeLimit) {
    auto r = run({"/bin/sh", "-c", "echo started; exec sleep 30"}, 200ms);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->status.signal, SIGKILL);
    EXPECT_EQ(r->out, "started\n");
}

TEST(Run, FeedsLargeInputWhileReadingOutput) {
    std::string data;
    for (int i = 0; i < 200000; ++i) data += std::to_string(i) + "\n";
    auto r = run({"cat"}, 30s, data);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->out.size(), data.size());
    EXPECT_TRUE(r->out == data);

    r = run({"/bin/sh", "-c", "echo bad >&2; exit 3"}, 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.code, 3);
    EXPECT_EQ(r->err, "bad\n");
    EXPECT_EQ(r->status.describe(), "exit status: 3");
}

TEST(Child, ADisownedChildRunsOnAndIsReapedWhenItEnds) {
    const auto dir = qv::test::make_temp_dir("disown");
    const auto release = dir / "release";
    auto child =
        Child::start(sh("echo ready; while [ ! -e '" + release.string() + "' ]; do sleep 0.02; done"));
    ASSERT_TRUE(child) << child.error();
    ASSERT_EQ(child->read_line(10s).text, "ready");
    const pid_t pid = child->pid();
    child->disown();
    EXPECT_FALSE(child->running());
    const auto proc_entry = "/proc/" + std::to_string(pid);
    EXPECT_EQ(::access(proc_entry.c_str(), F_OK), 0) << "a disowned child is not ended";

    qv::test::write_file(release, "");
    // Reaped, not left a zombie: its process entry goes.
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; ++i) {
        gone = ::access(proc_entry.c_str(), F_OK) != 0;
        if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << "the disowned child stayed a zombie";
}

namespace {

// The one-letter state of a process ('Z' for a zombie), or 0 once it is gone.
// A process reaped between the open and the read fails the read with ESRCH: that is "gone" too,
// so the file is read with plain calls rather than a stream, which throws on it.
char process_state(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) return 0;
    const std::string stat(buf, static_cast<size_t>(n));
    auto paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) return 0;
    return stat[paren + 2];
}

// Waits up to `limit` for the process to be gone, a zombie of another parent counting as gone.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        char state = process_state(pid);
        if (state == 0 || state == 'Z' || state == 'X') return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

struct OrphanCase {
    const char* name;
    Stdio in;
    Stdio out;
};

}  // namespace

// However the owning program ends, SIGKILL included, its children end with it: also a child that
// ignores SIGTERM and has no pipe to us, and one started from a thread that ended long before.
TEST(Child, EndsWhenItsProgramIsKilled) {
    const OrphanCase cases[] = {
        {"piped", Stdio::pipe, Stdio::pipe},
        {"no pipes", Stdio::null, Stdio::null},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t program = ::fork();
        ASSERT_GE(program, 0);
        if (program == 0) {
            ::close(report[0]);
            // Started from a thread that then ends: the child must outlive the thread.
            std::optional<Child> child;
            std::thread([&] {
                auto started = Child::start([&] {
                    Options o = sh("trap '' TERM HUP; while :; do sleep 0.05; done");
                    o.stdin_mode = c.in;
                    o.stdout_mode = c.out;
                    o.stderr_mode = Stdio::null;
                    return o;
                }());
                if (started) child.emplace(std::move(*started));
            }).join();
            pid_t pid = child ? child->pid() : -1;
            (void)!::write(report[1], &pid, sizeof pid);
            ::pause();
            ::_exit(0);
        }
        ::close(report[1]);
        pid_t pid = -1;
        ASSERT_EQ(::read(report[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
        ::close(report[0]);
        ASSERT_GT(pid, 0) << "the program could not start its child";
        EXPECT_FALSE(ends_within(pid, 300ms)) << "the child ended with the thread that started it";

        ::kill(program, SIGKILL);
        ::waitpid(program, nullptr, 0);
        const bool ended = ends_within(pid, 2s);
        EXPECT_TRUE(ended) << "awaited the end of the child " << pid
                           << " within 2 s of its program's SIGKILL";
        if (!ended) ::kill(pid, SIGKILL);
    }
}

// A child that exits by itself is reaped at once, while its owner does not look at it.
TEST(Child, IsReapedAsSoonAsItExitsByItself) {
    Options o = sh("exit 3");
    o.stdout_mode = Stdio::null;
    o.stderr_mode = Stdio::null;
    auto child = Child::start(o);
    ASSERT_TRUE(child) << child.error();
    const pid_t pid = child->pid();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (process_state(pid) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(process_state(pid), 0) << "awaited the exited child to be reaped, not left a zombie";
    auto status = child->wait_for(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 3) << "the status is kept for the owner";
}

// A program handed over to the user is not ended with us.
TEST(Child, WithoutADeathSignalOutlivesItsProgram) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        ::close(report[0]);
        Options o = sh("sleep 30");
        o.stdout_mode = Stdio::null;
        o.stderr_mode = Stdio::null;
        o.parent_death_signal = 0;
        auto child = Child::start(o);
        pid_t pid = child ? child->pid() : -1;
        if (child) child->disown();
        (void)!::write(report[1], &pid, sizeof pid);
        ::pause();
        ::_exit(0);
    }
    ::close(report[1]);
    pid_t pid = -1;
    ASSERT_EQ(::read(report[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
    ::close(report[0]);
    ASSERT_GT(pid, 0);
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    EXPECT_FALSE(ends_within(pid, 500ms)) << "a child without a death signal was ended with its program";
    ::kill(pid, SIGKILL);
}
