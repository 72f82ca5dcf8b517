#pragma once
// Child processes, started from an argument vector (never through a shell).
//
// Contract:
// - The child gets exactly the descriptors 0, 1 and 2 (each a pipe to us, /dev/null or ours), and 3
//   when `fd3` names one of ours; every other descriptor of this process is closed in the child
//   before exec. Our ends of the
//   pipes are close-on-exec, so no other child inherits them either.
// - The environment is ours with changes (set/unset) or replaced entirely; signal dispositions
//   and the signal mask are reset to defaults in the child.
// - `stop(grace)` sends SIGTERM, waits up to `grace`, then SIGKILL, and always reaps. A Child
//   that is destroyed while its process runs kills (SIGKILL, or SIGTERM first when a destroy
//   grace is set) and reaps it: no process outlives its owner and no zombie is left.
// - SIGPIPE is ignored process-wide (`ignore_sigpipe`, also done by every start), so writing to a
//   child that has gone returns an error instead of ending this process.
// - Every child ends when this process ends, however it ends: the kernel sends it
//   `parent_death_signal` (SIGKILL unless the caller chose otherwise; none for a child handed over
//   to the user). Children are forked by one thread that lives as long as the process, because the
//   kernel ties that signal to the forking thread, and the same thread reaps each child as soon as
//   it exits: none stays a zombie while its owner is busy elsewhere. Owners read the status kept.
// - Every wait takes a limit.
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/expected.hpp"

namespace qv::proc {

namespace detail {
struct Tracked;
}

using Millis = std::chrono::milliseconds;

// Ignores SIGPIPE for the whole process. Idempotent; safe from any thread.
void ignore_sigpipe();

enum class Stdio { pipe, null, inherit };

struct Options {
    std::vector<std::string> argv;  // argv[0] is looked up on the child's PATH when it has no '/'
    bool clear_env = false;         // true: the child's environment is only `set_env`
    std::vector<std::pair<std::string, std::string>> set_env;
    std::vector<std::string> unset_env;
    std::optional<std::filesystem::path> cwd;
    Stdio stdin_mode = Stdio::null;
    Stdio stdout_mode = Stdio::pipe;
    Stdio stderr_mode = Stdio::pipe;
    Millis destroy_grace{0};       // SIGTERM grace used by the destructor; 0 kills at once
    std::size_t stderr_limit = 0;  // when piped: keep only the last bytes of standard error (from a line
                                   // start where one lies within them); 0 keeps all
    // Sent to the child by the kernel when this process ends, however it ends (a crash or SIGKILL
    // included); 0 for a child that may outlive it (a program handed over to the user).
    int parent_death_signal = SIGKILL;
    // The child's file-creation mask; when empty it inherits this process's (077 in the program).
    std::optional<mode_t> umask;
    // Blocked when the child starts (every other signal is unblocked): one sent before the child has
    // its handler in place waits for the child to unblock it instead of ending it.
    std::vector<int> blocked_signals;
    // The child's address-space limit in bytes (RLIMIT_AS): an allocation past it fails in the child,
    // which then ends, instead of taking the machine's memory. Empty: this process's limit.
    std::optional<std::uint64_t> address_space_limit;
    // A descriptor of ours that the child gets as its descriptor 3; -1 for none. The caller keeps
    // its own copy and closes it.
    int fd3 = -1;
};

struct ExitStatus {
    int code = -1;   // exit code when the child exited, else -1
    int signal = 0;  // the signal that ended it, else 0
    bool success() const { return code == 0; }
    std::string describe() const;  // "exit status: 1", "signal: 9 (SIGKILL)"
};

enum class ReadStatus { line, eof, timed_out, failed };
struct Line {
    ReadStatus status;
    std::string text;  // the line without its "\n" (a last line without one is returned too)
};

struct Output {
    std::string out;
    std::string err;
    bool timed_out = false;  // the limit passed before both pipes reached end of file
};

class Child {
public:
    static expected<Child, std::string> start(const Options& options);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }

    // Writes all of `data` to the child's stdin (a pipe); fails when the child closed it or
    // `timeout` passes first.
    expected<void, std::string> write_stdin(std::string_view data, Millis timeout);
    void close_stdin();

    // The next line of stdout. Standard error, when piped, is collected meanwhile (see
    // take_stderr) so a chatty child cannot block on a full pipe.
    Line read_line(Millis timeout);

    // Everything left on stdout and stderr until both reach end of file or `timeout` passes.
    Output read_all(Millis timeout);

    // Standard error collected so far by read_line / read_all; clears it.
    std::string take_stderr();

    // Our ends of the pipes (-1 when not piped), for callers that poll themselves.
    int stdin_fd() const { return in_; }
    int stdout_fd() const { return out_; }
    int stderr_fd() const { return err_; }

    std::optional<ExitStatus> try_wait();
    std::optional<ExitStatus> wait_for(Millis timeout);
    // SIGTERM, up to `grace` for it to exit, then SIGKILL; returns the reaped status.
    ExitStatus stop(Millis grace);
    // Sends a signal to the running child (nothing once it was reaped).
    void signal(int sig);
    // Lets go of the process without ending it: our pipe ends are closed and it runs on as long as
    // it likes, reaped by a thread of its own when it ends. For openers that may hand their process
    // over to a program the user keeps.
    void disown();
    bool running() const { return pid_ > 0 && !status_; }

private:
    Child() = default;
    void release() noexcept;
    bool pump(int timeout_ms, bool want_out);  // reads what is ready; false on poll failure

    pid_t pid_ = -1;
    std::shared_ptr<detail::Tracked> tracked_;  // the supervisor's record of the process
    int in_ = -1, out_ = -1, err_ = -1;
    bool out_eof_ = false, err_eof_ = false;
    std::string out_buf_, err_buf_;
    std::optional<ExitStatus> status_;
    Millis destroy_grace_{0};
    std::size_t err_limit_ = 0;
};

struct RunResult {
    ExitStatus status;
    std::string out;
    std::string err;
    bool timed_out = false;  // killed at the limit
};

// Runs a program to completion with stdout and stderr captured, `stdin_data` fed to its stdin
// (stdin is /dev/null when empty), killing it when `timeout` passes.
expected<RunResult, std::string> run(const std::vector<std::string>& argv, Millis timeout,
                                     std::string_view stdin_data = {});
expected<RunResult, std::string> run(Options options, Millis timeout, std::string_view stdin_data = {});

}  // namespace qv::proc
