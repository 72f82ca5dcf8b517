#pragma once
// The elastic executor: runs named tasks on a pool of plain threads. When a task is queued and no
// worker is free, a new worker starts (up to Options::max_workers), so a task may block (on a
// channel, a child process, the network) without starving the others. Workers that stay idle for
// Options::idle_timeout retire, down to Options::min_workers.
//
// An exception escaping a task is caught at the task's edge and logged; it never ends the process.
// spawn_blocking() hands the result (or the exception) back through a std::future instead.
//
// shutdown() refuses new tasks, lets the queued ones run, and joins every worker. A task spawned
// after shutdown is not run (the call logs a warning; its JoinHandle is already finished).
//
// rt::spawn / rt::spawn_blocking / rt::shutdown use one process-wide executor.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace qv::rt {

namespace detail {
struct TaskState;
}

// The owner's handle on a spawned task. An owner either joins it or detaches it on purpose;
// dropping a handle that did neither logs a warning (the task keeps running).
class [[nodiscard]] JoinHandle {
public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::TaskState> state);
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&& other) noexcept;
    JoinHandle(const JoinHandle&) = delete;
    JoinHandle& operator=(const JoinHandle&) = delete;
    ~JoinHandle();

    // Waits until the task has finished. Joining from inside the task itself returns at once.
    void join();
    // Waits up to `timeout`; true when the task has finished (the handle is then joined).
    bool join_for(std::chrono::nanoseconds timeout);
    bool is_finished() const;
    // Gives up the handle; the task runs to its end on its own.
    void detach();
    // True while the handle still refers to a task it has not joined or detached.
    bool joinable() const { return state_ != nullptr; }
    const std::string& name() const;

private:
    void warn_if_dropped();
    std::shared_ptr<detail::TaskState> state_;
};

class Executor {
public:
    struct Options {
        std::string name = "rt-worker";  // thread name prefix (trimmed to the kernel's 15 bytes)
        std::size_t min_workers = 0;     // workers kept alive while idle
        std::size_t max_workers = 512;   // beyond this, tasks wait in the queue
        std::chrono::milliseconds idle_timeout{10'000};
    };

    Executor();
    explicit Executor(Options options);
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;
    ~Executor();  // shutdown()

    JoinHandle spawn(std::string name, std::function<void()> fn);

    template <class F>
    auto spawn_blocking(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
        using R = std::invoke_result_t<std::decay_t<F>>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
        auto future = task->get_future();
        // If the task never runs (after shutdown) the packaged_task is dropped and the future
        // reports broken_promise.
        if (!submit(
                "blocking", [task] { (*task)(); }, nullptr))
            task.reset();
        return future;
    }

    // Stops taking tasks, runs what is queued and joins every worker. Idempotent. Must not be
    // called from one of this executor's tasks.
    void shutdown();

    // For tests and diagnostics.
    std::size_t worker_count() const;
    std::size_t queued() const;

private:
    struct Job {
        std::string name;
        std::function<void()> fn;
        std::shared_ptr<detail::TaskState> state;  // null for spawn_blocking jobs
    };

    bool submit(std::string name, std::function<void()> fn, std::shared_ptr<detail::TaskState> state);
    void start_worker_locked();
    void worker_loop(std::uint64_t id);
    void reap_exited_locked(std::vector<std::thread>& out);

    const Options options_;
    mutable std::mutex mu_;
    std::condition_variable work_cv_;               // workers wait here for jobs (with mu_)
    std::deque<Job> queue_;                         // guarded by mu_
    std::size_t workers_ = 0;                       // guarded by mu_; live workers (busy or not)
    std::size_t busy_ = 0;                          // guarded by mu_; workers running a job
    bool stopping_ = false;                         // guarded by mu_
    std::uint64_t next_worker_id_ = 1;              // guarded by mu_
    std::map<std::uint64_t, std::thread> threads_;  // guarded by mu_; live workers' threads
    std::vector<std::thread> exited_;               // guarded by mu_; retired workers waiting to be joined
};

// The process-wide executor.
Executor& executor();

inline JoinHandle spawn(std::string name, std::function<void()> fn) {
    return executor().spawn(std::move(name), std::move(fn));
}

template <class F>
auto spawn_blocking(F&& fn) {
    return executor().spawn_blocking(std::forward<F>(fn));
}

// Drains and joins the process-wide executor (at exit, after every owner has stopped its tasks).
void shutdown();

}  // namespace qv::rt
