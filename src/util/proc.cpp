#include "util/proc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

extern char** environ;

namespace qv::proc {

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 1000000 ? 1000000 : static_cast<int>(left);
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

ExitStatus from_wait_status(int st) {
    ExitStatus s;
    if (WIFEXITED(st))
        s.code = WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
        s.signal = WTERMSIG(st);
    return s;
}

std::string find_program(const std::string& name, const std::string& path_var) {
    if (name.find('/') != std::string::npos) return name;
    std::string_view rest = path_var;
    while (true) {
        auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        std::string candidate;
        candidate.append(dir.empty() ? std::string_view(".") : dir).append(1, '/').append(name);
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return name;  // exec reports that it does not exist
}

// Closes every descriptor from `first` up, except `keep` (which is at least `first`). Runs between
// fork and exec.
void close_others(int first, int keep) {
#ifdef SYS_close_range
    bool low_done = keep == first || ::syscall(SYS_close_range, static_cast<unsigned>(first),
                                               static_cast<unsigned>(keep - 1), 0u) == 0;
    if (low_done && ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) == 0) return;
#endif
    long max = ::sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 1 << 20) max = 1 << 20;
    for (int fd = first; fd < max; ++fd)
        if (fd != keep) ::close(fd);
}

}  // namespace

namespace detail {

// What the supervisor knows of one child: its pidfd (-1 where the kernel has none) and, once the
// child has been reaped, its status.
struct Tracked {
    pid_t pid = -1;
    int pidfd = -1;
    std::mutex mu;
    std::condition_variable cv;        // signalled once `status` is set (with mu)
    std::optional<ExitStatus> status;  // guarded by mu
    ~Tracked() {
        if (pidfd >= 0) ::close(pidfd);
    }
};

}  // namespace detail

namespace {

using detail::Tracked;

int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
#else
    (void)pid;
    return -1;
#endif
}

// The one thread that forks every child and reaps each as soon as it exits.
//
// The kernel's parent-death signal fires when the thread that forked a child ends, not when the
// process does; pool workers retire when idle, so a child forked from one would be killed with it.
// This thread lives as long as the process. It polls the pidfd of every child it started, so no
// child stays a zombie while its owner is busy elsewhere; owners read the status it stored.
class Supervisor {
public:
    static Supervisor& instance() {
        Supervisor* s = INSTANCE.load();
        if (s != nullptr) return *s;
        // Never destroyed: children may still be reaped while the process exits. A process forked
        // from this one without exec starts with no supervisor thread and makes its own.
        auto* fresh = new Supervisor();
        if (!INSTANCE.compare_exchange_strong(s, fresh)) {
            delete fresh;
            return *s;
        }
        static std::once_flag atfork;
        std::call_once(atfork, [] { ::pthread_atfork(nullptr, nullptr, [] { INSTANCE.store(nullptr); }); });
        std::thread([fresh] { fresh->run(); }).detach();
        return *fresh;
    }

    // Runs `fork_child` (which forks and returns the pid, or -1) on the supervisor thread and
    // starts watching the child.
    std::shared_ptr<Tracked> start(const std::function<pid_t()>& fork_child, int& fork_errno) {
        auto job = std::make_shared<Job>();
        job->fork_child = &fork_child;
        {
            std::lock_guard lock(mu_);
            jobs_.push_back(job);
        }
        wake();
        std::unique_lock lock(mu_);
        done_cv_.wait(lock, [&] { return job->done; });
        fork_errno = job->fork_errno;
        return job->tracked;
    }

    void wake() {
        std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
    }

private:
    struct Job {
        const std::function<pid_t()>* fork_child = nullptr;
        bool done = false;                 // guarded by mu_
        int fork_errno = 0;                // guarded by mu_
        std::shared_ptr<Tracked> tracked;  // guarded by mu_; null when the fork failed
    };

    Supervisor() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Supervisor() {
        if (wake_fd_ >= 0) ::close(wake_fd_);
    }

    void run() {
        // Signals meant for the process go to other threads; the children reset their mask anyway.
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
        ::pthread_setname_np(::pthread_self(), "qv-children");
        std::vector<std::shared_ptr<Tracked>> watched;
        std::vector<pollfd> fds;
        while (true) {
            std::vector<std::shared_ptr<Job>> jobs;
            {
                std::lock_guard lock(mu_);
                jobs.swap(jobs_);
            }
            for (auto& job : jobs) {
                pid_t pid = (*job->fork_child)();
                int err = errno;
                std::shared_ptr<Tracked> tracked;
                if (pid > 0) {
                    tracked = std::make_shared<Tracked>();
                    tracked->pid = pid;
                    tracked->pidfd = pidfd_open(pid);
                    if (tracked->pidfd >= 0) watched.push_back(tracked);
                }
                std::lock_guard lock(mu_);
                job->done = true;
                job->fork_errno = err;
                job->tracked = std::move(tracked);
            }
            if (!jobs.empty()) done_cv_.notify_all();

            fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
            for (auto& t : watched) fds.push_back(pollfd{t->pidfd, POLLIN, 0});
            int r = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), -1);
            if (r < 0) continue;
            if (fds[0].revents & POLLIN) {
                std::uint64_t n;
                (void)!::read(wake_fd_, &n, sizeof n);
            }
            std::vector<std::shared_ptr<Tracked>> still;
            for (std::size_t i = 0; i < watched.size(); ++i) {
                if (fds[i + 1].revents == 0 || !reap(*watched[i])) still.push_back(std::move(watched[i]));
            }
            watched.swap(still);
        }
    }

    // True once the child is reaped (or was reaped by someone else).
    static bool reap(Tracked& t) {
        int st = 0;
        pid_t r;
        do {
            r = ::waitpid(t.pid, &st, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == 0) return false;
        {
            std::lock_guard lock(t.mu);
            t.status = r == t.pid ? from_wait_status(st) : ExitStatus{};
        }
        t.cv.notify_all();
        return true;
    }

    static inline std::atomic<Supervisor*> INSTANCE{nullptr};

    const int wake_fd_;
    std::mutex mu_;
    std::condition_variable done_cv_;         // signalled when jobs are done (with mu_)
    std::vector<std::shared_ptr<Job>> jobs_;  // guarded by mu_
};

}  // namespace

void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = SIG_IGN;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGPIPE, &sa, nullptr);
    });
}

std::string ExitStatus::describe() const {
    if (signal != 0) {
        const char* name = sigabbrev_np(signal);
        return name ? fmt::format("signal: {} (SIG{})", signal, name) : fmt::format("signal: {}", signal);
    }
    return fmt::format("exit status: {}", code);
}

namespace {

// The child's environment as "name=value" strings, and the PATH its program is looked up on.
struct ChildEnvironment {
    std::vector<std::string> strings;
    std::string path;
};

ChildEnvironment child_environment(const Options& options) {
    std::map<std::string, std::string> env;
    if (!options.clear_env) {
        for (char** e = environ; e && *e; ++e) {
            std::string_view kv(*e);
            auto eq = kv.find('=');
            if (eq == std::string_view::npos) continue;
            env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
        }
    }
    for (const auto& name : options.unset_env) env.erase(name);
    for (const auto& [k, v] : options.set_env) env[k] = v;
    ChildEnvironment out;
    out.strings.reserve(env.size());
    for (const auto& [k, v] : env) {
        std::string kv;
        kv.reserve(k.size() + v.size() + 1);
        kv.append(k).append(1, '=').append(v);
        out.strings.push_back(std::move(kv));
    }
    auto path_it = env.find("PATH");
    out.path = path_it != env.end() ? path_it->second : std::string("/usr/bin:/bin");
    return out;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// The descriptors of a start: the child's 0, 1, 2 (child side), ours, and the pipe on which the
// child reports a failure before its program runs. Whatever is still open is closed on destruction.
struct StartDescriptors {
    int child_fd[3] = {-1, -1, -1};
    int ours[3] = {-1, -1, -1};
    int report[2] = {-1, -1};

    StartDescriptors() = default;
    StartDescriptors(const StartDescriptors&) = delete;
    StartDescriptors& operator=(const StartDescriptors&) = delete;
    ~StartDescriptors() {
        for (int i = 0; i < 3; ++i) {
            close_fd(child_fd[i]);
            close_fd(ours[i]);
        }
        close_fd(report[0]);
        close_fd(report[1]);
    }
};

expected<void, std::string> open_descriptors(const Options& options, StartDescriptors& fds) {
    const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
    for (int i = 0; i < 3; ++i) {
        if (modes[i] == Stdio::pipe) {
            int p[2];
            if (::pipe2(p, O_CLOEXEC) != 0)
                return unexpected(fmt::format("cannot create a pipe: {}", std::strerror(errno)));
            fds.child_fd[i] = i == 0 ? p[0] : p[1];
            fds.ours[i] = i == 0 ? p[1] : p[0];
        } else if (modes[i] == Stdio::null) {
            fds.child_fd[i] = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
            if (fds.child_fd[i] < 0)
                return unexpected(fmt::format("cannot open /dev/null: {}", std::strerror(errno)));
        }
    }
    if (::pipe2(fds.report, O_CLOEXEC) != 0)
        return unexpected(fmt::format("cannot create a pipe: {}", std::strerror(errno)));
    return {};
}

// Everything the forked child reads, built before the fork.
struct ChildPlan {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* cwd = nullptr;  // empty: stay where the parent is
    int child_fd[3] = {-1, -1, -1};
    int report = -1;
    int fd3 = -1;
    int death_signal = 0;
    pid_t parent = -1;
    std::optional<mode_t> umask;
    const std::vector<int>* blocked_signals = nullptr;
    std::optional<std::uint64_t> address_space;
};

// The child's side after fork: set up 0..2, drop every other descriptor, reset signals, exec.
// Only async-signal-safe calls; a failure is written to the report pipe as {stage, errno}.
[[noreturn]] void run_child(ChildPlan plan) {
    auto fail = [&](int stage) {
        int data[2] = {stage, errno};
        (void)!::write(plan.report, data, sizeof data);
        ::_exit(127);
    };
    // Ended with this process however it ends; a parent that ended before this line was
    // reached sent nothing, so that is checked once the signal is armed.
    if (plan.death_signal != 0) {
        if (::prctl(PR_SET_PDEATHSIG, plan.death_signal) != 0) fail(0);
        if (::getppid() != plan.parent) ::_exit(127);
    }
    // The descriptor for 3 and the report pipe go above 3 first, so that no dup2 below
    // clobbers them.
    int extra = plan.fd3;
    if (extra >= 0 && extra < 4 && (extra = ::fcntl(extra, F_DUPFD_CLOEXEC, 4)) < 0) fail(0);
    if (plan.report < 4) {
        const int moved = ::fcntl(plan.report, F_DUPFD_CLOEXEC, 4);
        if (moved < 0) fail(0);
        plan.report = moved;
    }
    // Move the child ends above 2 first so dup2 cannot clobber one another.
    for (int i = 0; i < 3; ++i) {
        if (plan.child_fd[i] >= 0 && plan.child_fd[i] < 3) {
            int moved = ::fcntl(plan.child_fd[i], F_DUPFD_CLOEXEC, 3);
            if (moved < 0) fail(0);
            plan.child_fd[i] = moved;
        }
    }
    for (int i = 0; i < 3; ++i) {
        if (plan.child_fd[i] >= 0 && ::dup2(plan.child_fd[i], i) < 0) fail(0);  // dup2 clears close-on-exec
    }
    if (extra >= 0 && ::dup2(extra, 3) < 0) fail(0);
    close_others(extra >= 0 ? 4 : 3, plan.report);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int sig : *plan.blocked_signals) sigaddset(&blocked, sig);
    ::sigprocmask(SIG_SETMASK, &blocked, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    if (plan.cwd[0] != '\0' && ::chdir(plan.cwd) != 0) fail(1);
    if (plan.umask) ::umask(*plan.umask);
    if (plan.address_space) {
        rlimit limit{};
        if (::getrlimit(RLIMIT_AS, &limit) != 0) fail(0);
        const auto wanted = static_cast<rlim_t>(*plan.address_space);
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || wanted < limit.rlim_max ? wanted : limit.rlim_max;
        if (::setrlimit(RLIMIT_AS, &limit) != 0) fail(0);
    }
    ::execve(plan.program, plan.argv, plan.envp);
    fail(2);
    ::_exit(127);
}

// What the child reported on its pipe before exec, or nothing once its program runs.
std::optional<std::array<int, 2>> read_start_report(int& fd) {
    int data[2] = {0, 0};
    ssize_t n;
    do {
        n = ::read(fd, data, sizeof data);
    } while (n < 0 && errno == EINTR);
    close_fd(fd);
    if (n != static_cast<ssize_t>(sizeof data)) return std::nullopt;
    return std::array<int, 2>{data[0], data[1]};
}

}  // namespace

expected<Child, std::string> Child::start(const Options& options) {
    ignore_sigpipe();
    if (options.argv.empty()) return unexpected(std::string("no program given"));

    // Everything the child needs is built before fork: only async-signal-safe calls follow it.
    ChildEnvironment env = child_environment(options);
    std::vector<char*> envp = pointers_to(env.strings);
    const std::string program = find_program(options.argv[0], env.path);
    std::vector<std::string> args = options.argv;
    std::vector<char*> argv = pointers_to(args);
    const std::string cwd = options.cwd ? options.cwd->string() : std::string();

    StartDescriptors fds;
    if (auto opened = open_descriptors(options, fds); !opened) return unexpected(std::move(opened).error());

    ChildPlan plan;
    plan.program = program.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.cwd = cwd.c_str();
    for (int i = 0; i < 3; ++i) plan.child_fd[i] = fds.child_fd[i];
    plan.report = fds.report[1];
    plan.fd3 = options.fd3;
    plan.death_signal = options.parent_death_signal;
    plan.parent = ::getpid();
    plan.umask = options.umask;
    plan.blocked_signals = &options.blocked_signals;
    plan.address_space = options.address_space_limit;
    const std::function<pid_t()> fork_child = [&plan]() -> pid_t {
        pid_t pid = ::fork();
        if (pid == 0) run_child(plan);
        return pid;
    };
    int fork_errno = 0;
    std::shared_ptr<detail::Tracked> tracked = Supervisor::instance().start(fork_child, fork_errno);
    if (!tracked)
        return unexpected(fmt::format("cannot start `{}`: {}", options.argv[0], std::strerror(fork_errno)));
    const pid_t pid = tracked->pid;

    for (int i = 0; i < 3; ++i) close_fd(fds.child_fd[i]);
    close_fd(fds.report[1]);
    if (const auto report = read_start_report(fds.report[0])) {
        Child failed;
        failed.pid_ = pid;
        failed.tracked_ = tracked;
        failed.stop(Millis(0));
        const char* what = (*report)[0] == 1 ? "cannot enter `{}`: {}" : "cannot start `{}`: {}";
        std::string subject = (*report)[0] == 1 ? cwd : options.argv[0];
        return unexpected(fmt::format(fmt::runtime(what), subject, std::strerror((*report)[1])));
    }

    Child child;
    child.pid_ = pid;
    child.tracked_ = std::move(tracked);
    child.in_ = std::exchange(fds.ours[0], -1);
    child.out_ = std::exchange(fds.ours[1], -1);
    child.err_ = std::exchange(fds.ours[2], -1);
    child.out_eof_ = child.out_ < 0;
    child.err_eof_ = child.err_ < 0;
    child.destroy_grace_ = options.destroy_grace;
    child.err_limit_ = options.stderr_limit;
    for (int fd : {child.in_, child.out_, child.err_})
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return child;
}

Child::Child(Child&& o) noexcept { *this = std::move(o); }

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        release();
        pid_ = std::exchange(o.pid_, -1);
        tracked_ = std::move(o.tracked_);
        in_ = std::exchange(o.in_, -1);
        out_ = std::exchange(o.out_, -1);
        err_ = std::exchange(o.err_, -1);
        out_eof_ = o.out_eof_;
        err_eof_ = o.err_eof_;
        out_buf_ = std::move(o.out_buf_);
        err_buf_ = std::move(o.err_buf_);
        status_ = std::exchange(o.status_, std::nullopt);
        destroy_grace_ = o.destroy_grace_;
        err_limit_ = o.err_limit_;
    }
    return *this;
}

Child::~Child() { release(); }

void Child::disown() {
    const pid_t pid = running() ? pid_ : -1;
    const bool supervised = tracked_ && tracked_->pidfd >= 0;
    pid_ = -1;  // release() then neither signals nor waits
    release();
    // Nobody waits for it any more; it is reaped when it ends, so it does not stay a zombie for
    // the rest of this program's run (by the supervisor, or here by a thread of its own).
    if (pid > 0 && !supervised)
        std::thread([pid] {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
}

void Child::release() noexcept {
    close_fd(in_);
    if (running()) stop(destroy_grace_);
    close_fd(out_);
    close_fd(err_);
    tracked_.reset();
    pid_ = -1;
}

expected<void, std::string> Child::write_stdin(std::string_view data, Millis timeout) {
    if (in_ < 0) return unexpected(std::string("stdin is not a pipe or was closed"));
    auto deadline = Clock::now() + timeout;
    while (!data.empty()) {
        ssize_t n = ::write(in_, data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN)
            return unexpected(fmt::format("cannot write to the child: {}", std::strerror(errno)));
        int left = remaining_ms(deadline);
        if (left == 0) return unexpected(std::string("timed out writing to the child"));
        pollfd p{in_, POLLOUT, 0};
        ::poll(&p, 1, left);
    }
    return {};
}

void Child::close_stdin() { close_fd(in_); }

bool Child::pump(int timeout_ms, bool want_out) {
    pollfd fds[2];
    int n = 0;
    int out_idx = -1, err_idx = -1;
    if (want_out && !out_eof_) {
        out_idx = n;
        fds[n++] = {out_, POLLIN, 0};
    }
    if (!err_eof_) {
        err_idx = n;
        fds[n++] = {err_, POLLIN, 0};
    }
    if (n == 0) return true;
    int r = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
    if (r < 0) return errno == EINTR;
    auto drain = [](int fd, std::string& buf, bool& eof) {
        char chunk[8192];
        while (true) {
            ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got > 0) {
                buf.append(chunk, static_cast<size_t>(got));
                if (static_cast<size_t>(got) < sizeof chunk) return;
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && errno == EAGAIN) return;
            eof = true;  // end of file, or an error that ends the stream just the same
            return;
        }
    };
    if (out_idx >= 0 && fds[out_idx].revents) drain(out_, out_buf_, out_eof_);
    if (err_idx >= 0 && fds[err_idx].revents) {
        drain(err_, err_buf_, err_eof_);
        if (err_limit_ > 0 && err_buf_.size() > err_limit_) {
            // The last bytes, from the first whole line that starts within them.
            std::size_t cut = err_buf_.size() - err_limit_;
            if (const auto nl = err_buf_.find('\n', cut); nl != std::string::npos && nl + 1 < err_buf_.size())
                cut = nl + 1;
            err_buf_.erase(0, cut);
        }
    }
    return true;
}

Line Child::read_line(Millis timeout) {
    if (out_ < 0) return {ReadStatus::failed, {}};
    auto deadline = Clock::now() + timeout;
    while (true) {
        auto nl = out_buf_.find('\n');
        if (nl != std::string::npos) {
            Line line{ReadStatus::line, out_buf_.substr(0, nl)};
            out_buf_.erase(0, nl + 1);
            return line;
        }
        if (out_eof_) {
            if (out_buf_.empty()) return {ReadStatus::eof, {}};
            return {ReadStatus::line, std::exchange(out_buf_, {})};
        }
        int left = remaining_ms(deadline);
        if (!pump(left, true)) return {ReadStatus::failed, {}};
        if (left == 0 && out_buf_.find('\n') == std::string::npos && !out_eof_)
            return {ReadStatus::timed_out, {}};
    }
}

Output Child::read_all(Millis timeout) {
    auto deadline = Clock::now() + timeout;
    while (!(out_eof_ && err_eof_)) {
        int left = remaining_ms(deadline);
        if (!pump(left, true)) break;
        if (left == 0) break;
    }
    Output o;
    o.timed_out = !(out_eof_ && err_eof_);
    o.out = std::exchange(out_buf_, {});
    o.err = std::exchange(err_buf_, {});
    return o;
}

std::string Child::take_stderr() {
    if (!err_eof_) pump(0, false);
    return std::exchange(err_buf_, {});
}

std::optional<ExitStatus> Child::try_wait() {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    if (tracked_ && tracked_->pidfd >= 0) {
        std::lock_guard lock(tracked_->mu);
        status_ = tracked_->status;
        return status_;
    }
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_)
        status_ = from_wait_status(st);
    else if (r < 0)
        status_ = ExitStatus{};  // reaped elsewhere: nothing left to wait for
    return status_;
}

std::optional<ExitStatus> Child::wait_for(Millis timeout) {
    auto deadline = Clock::now() + timeout;
    if (!status_ && pid_ > 0 && tracked_ && tracked_->pidfd >= 0) {
        std::unique_lock lock(tracked_->mu);
        tracked_->cv.wait_until(lock, deadline, [&] { return tracked_->status.has_value(); });
        status_ = tracked_->status;
        return status_;
    }
    while (true) {
        if (auto s = try_wait()) return s;
        int left = remaining_ms(deadline);
        if (left == 0) return std::nullopt;
        std::this_thread::sleep_for(Millis(std::min(left, 10)));
    }
}

void Child::signal(int sig) {
    if (!running()) return;
#ifdef SYS_pidfd_send_signal
    // Through the pidfd: a child the supervisor has just reaped cannot have its number reused
    // under us.
    if (tracked_ && tracked_->pidfd >= 0) {
        ::syscall(SYS_pidfd_send_signal, tracked_->pidfd, sig, nullptr, 0);
        return;
    }
#endif
    ::kill(pid_, sig);
}

ExitStatus Child::stop(Millis grace) {
    if (auto s = try_wait()) return *s;
    if (grace.count() > 0) {
        signal(SIGTERM);
        if (auto s = wait_for(grace)) return *s;
    }
    signal(SIGKILL);
    while (true) {
        if (auto s = wait_for(Millis(1000))) return *s;
    }
}

expected<RunResult, std::string> run(const std::vector<std::string>& argv, Millis timeout,
                                     std::string_view stdin_data) {
    Options o;
    o.argv = argv;
    return run(std::move(o), timeout, stdin_data);
}

expected<RunResult, std::string> run(Options options, Millis timeout, std::string_view stdin_data) {
    options.stdin_mode = stdin_data.empty() ? Stdio::null : Stdio::pipe;
    options.stdout_mode = Stdio::pipe;
    options.stderr_mode = Stdio::pipe;
    auto started = Child::start(options);
    if (!started) return unexpected(std::move(started).error());
    Child& child = *started;
    auto deadline = Clock::now() + timeout;

    // Feed stdin while draining the outputs, so neither side can fill a pipe and stall.
    std::string_view pending = stdin_data;
    std::string out, err;
    bool timed_out = false;
    while (true) {
        if (child.stdin_fd() >= 0 && pending.empty()) child.close_stdin();
        if (child.stdin_fd() >= 0) {
            ssize_t n = ::write(child.stdin_fd(), pending.data(), pending.size());
            if (n > 0)
                pending.remove_prefix(static_cast<size_t>(n));
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                child.close_stdin();  // it stopped reading
        }
        int left = remaining_ms(deadline);
        Millis slice(child.stdin_fd() >= 0 ? std::min(left, 20) : left);
        Output part = child.read_all(slice);
        out += part.out;
        err += part.err;
        if (!part.timed_out) break;
        if (left == 0) {
            timed_out = true;
            break;
        }
    }
    child.close_stdin();
    std::optional<ExitStatus> status;
    if (!timed_out) status = child.wait_for(Millis(remaining_ms(deadline)));
    if (!status) {
        timed_out = true;
        status = child.stop(Millis(0));
    }
    return RunResult{*status, std::move(out), std::move(err), timed_out};
}

}  // namespace qv::proc
