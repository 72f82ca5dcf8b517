/*
 * Runs queued jobs on threads that start on demand and retire when idle. submit() queues a job and
 * starts a worker when the queue outgrows the free ones; worker_loop() takes jobs in order, runs
 * them unlocked and marks their TaskState finished, which is what a JoinHandle waits on. A
 * retiring worker leaves its thread object in exited_ for a later submit() or shutdown() to join.
 * Where both locks are held, the executor's mu_ is taken before the task's mu.
 */
#include "rt/executor.hpp"

#include <pthread.h>

#include <exception>

#include "rt/deadline.hpp"
#include "rt/log_target.hpp"
#include "util/log.hpp"

namespace qv::rt {

namespace detail {

// Shared by the JoinHandle and the queued Job, so it lives until both have let go, whichever is
// first.
struct TaskState {
    explicit TaskState(std::string n) : name(std::move(n)) {}
    const std::string name;  // immutable
    mutable std::mutex mu;
    std::condition_variable done_cv;  // signalled once when finished turns true (with mu)
    bool finished = false;            // guarded by mu
    std::thread::id runner;           // guarded by mu; the worker running the task
};

}  // namespace detail

namespace {

void set_thread_name(const std::string& name) {
    // The kernel keeps 15 bytes plus the terminator.
    std::string short_name = name.substr(0, 15);
    // pthread_setname_np refuses a longer name instead of trimming it, hence the cut above.
    pthread_setname_np(pthread_self(), short_name.c_str());
}

void mark_finished(detail::TaskState& state) {
    std::lock_guard lock(state.mu);
    state.finished = true;
    state.done_cv.notify_all();
}

}  // namespace

// ---- JoinHandle

JoinHandle::JoinHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

// Not defaulted, because the overwritten handle may refer to an unfinished task, which gets the
// same warning as a dropped one.
JoinHandle& JoinHandle::operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
        warn_if_dropped();
        state_ = std::move(other.state_);
    }
    return *this;
}

JoinHandle::~JoinHandle() { warn_if_dropped(); }

void JoinHandle::warn_if_dropped() {
    if (state_ && !is_finished()) {
        qv::log::warn(LOG_TARGET, "task `{}` dropped without join or detach", state_->name);
    }
}

void JoinHandle::join() {
    if (!state_) return;
    {
        std::unique_lock lock(state_->mu);
        // A finished task's worker may since run the joiner itself: only a running task is "itself".
        if (!state_->finished && state_->runner == std::this_thread::get_id()) {
            qv::log::error(LOG_TARGET, "task `{}` tried to join itself", state_->name);
            // state_ stays set, so the handle is still joinable and warns if it is dropped before
            // the task ends.
            return;
        }
        state_->done_cv.wait(lock, [&] { return state_->finished; });
    }
    // Reset after the lock's scope has ended, since this may free the TaskState that holds the
    // mutex.
    state_.reset();
}

bool JoinHandle::join_for(std::chrono::nanoseconds timeout) {
    if (!state_) return true;
    bool done;
    {
        std::unique_lock lock(state_->mu);
        done = state_->done_cv.wait_until(lock, deadline_after(timeout), [&] { return state_->finished; });
    }
    if (done) state_.reset();
    return done;
}

bool JoinHandle::is_finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->finished;
}

void JoinHandle::detach() { state_.reset(); }

// The reference points into the TaskState, so don't keep it past a join() or detach() of the
// handle.
const std::string& JoinHandle::name() const {
    static const std::string none;
    return state_ ? state_->name : none;
}

// ---- Executor

Executor::Executor() : Executor(Options{}) {}

Executor::Executor(Options options) : options_(std::move(options)) {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < options_.min_workers; ++i) start_worker_locked();
}

Executor::~Executor() { shutdown(); }

JoinHandle Executor::spawn(std::string name, std::function<void()> fn) {
    auto state = std::make_shared<detail::TaskState>(name);
    submit(std::move(name), std::move(fn), state);
    // If submit() refused the job, it has already marked the state finished, so join() on this
    // handle returns at once.
    return JoinHandle(state);
}

bool Executor::submit(std::string name, std::function<void()> fn, std::shared_ptr<detail::TaskState> state) {
    std::vector<std::thread> exited;
    {
        std::lock_guard lock(mu_);
        if (stopping_) {
            qv::log::warn(LOG_TARGET, "task `{}` not started: the executor is shut down", name);
            if (state) mark_finished(*state);
            return false;
        }
        queue_.push_back(Job{std::move(name), std::move(fn), std::move(state)});
        // Comparing with the queue length counts free workers that were woken but have not yet
        // taken a job. With 3 workers, 1 busy and 2 jobs queued, 2 > 2 is false and none starts; a
        // third queued job starts a fourth worker.
        std::size_t free_workers = workers_ - busy_;
        if (queue_.size() > free_workers && workers_ < options_.max_workers) start_worker_locked();
        work_cv_.notify_one();
        reap_exited_locked(exited);
    }
    // Joined without mu_, so a thread still winding down holds up only this caller.
    for (auto& t : exited) t.join();
    return true;
}

void Executor::start_worker_locked() {
    auto id = next_worker_id_++;
    try {
        // The new thread needs mu_, which the caller holds, so it cannot look for a job or its own
        // threads_ entry before both the entry and the count are in place.
        threads_.emplace(id, std::thread([this, id] { worker_loop(id); }));
        ++workers_;
    } catch (const std::exception& e) {
        // Queued work still runs on the workers there are; with none, it waits for the next spawn.
        qv::log::error(LOG_TARGET, "could not start a worker thread: {}", e.what());
    }
}

void Executor::reap_exited_locked(std::vector<std::thread>& out) {
    for (auto& t : exited_) out.push_back(std::move(t));
    exited_.clear();
}

void Executor::worker_loop(std::uint64_t id) {
    set_thread_name(options_.name);
    std::unique_lock lock(mu_);
    for (;;) {
        // The queue is checked before stopping_, which is how jobs queued before shutdown() still
        // get run.
        if (!queue_.empty()) {
            Job job = std::move(queue_.front());
            queue_.pop_front();
            ++busy_;
            lock.unlock();
            set_thread_name(job.name);
            if (job.state) {
                std::lock_guard task_lock(job.state->mu);
                job.state->runner = std::this_thread::get_id();
            }
            try {
                job.fn();
            } catch (const std::exception& e) {
                qv::log::error(LOG_TARGET, "task `{}` failed: {}", job.name, e.what());
            } catch (...) {
                qv::log::error(LOG_TARGET, "task `{}` failed with an unknown exception", job.name);
            }
            // The task's captures go before anyone learns it has finished.
            job.fn = nullptr;
            if (job.state) mark_finished(*job.state);
            job.state.reset();
            lock.lock();
            // Lowered only after the task was announced finished, so a joiner that spawns again at
            // once may still find this worker busy and start another.
            --busy_;
            continue;
        }
        if (stopping_) break;
        bool woke =
            work_cv_.wait_for(lock, options_.idle_timeout, [&] { return !queue_.empty() || stopping_; });
        // The wait returns false only on a timeout with nothing to do. At min_workers the worker
        // stays and waits another idle_timeout.
        if (!woke && workers_ > options_.min_workers) break;  // idle long enough: retire
    }
    --workers_;
    // Hand our own thread object to whoever joins next; shutdown() may already hold it.
    auto it = threads_.find(id);
    if (it != threads_.end()) {
        exited_.push_back(std::move(it->second));
        threads_.erase(it);
    }
}

void Executor::shutdown() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    work_cv_.notify_all();
    for (;;) {
        std::vector<std::thread> to_join;
        reap_exited_locked(to_join);
        // Live workers are taken along with the retired ones; each later finds its id gone from
        // threads_ and skips exited_. They need mu_ to finish, so the joins below must run
        // unlocked.
        for (auto& [id, t] : threads_) to_join.push_back(std::move(t));
        threads_.clear();
        if (to_join.empty()) break;
        lock.unlock();
        for (auto& t : to_join) {
            if (t.get_id() == std::this_thread::get_id()) {
                // Called from a task of this executor: it cannot join itself.
                qv::log::error(LOG_TARGET, "executor shut down from one of its own tasks");
                // Destroying a std::thread that is still joinable would terminate the process.
                t.detach();
                continue;
            }
            t.join();
        }
        lock.lock();
    }
}

std::size_t Executor::worker_count() const {
    std::lock_guard lock(mu_);
    return workers_;
}

std::size_t Executor::queued() const {
    std::lock_guard lock(mu_);
    return queue_.size();
}

Executor& executor() {
    // Built on first use; its destructor at exit calls shutdown(), which finds nothing to join if
    // that was already done.
    static Executor instance;
    return instance;
}

void shutdown() { executor().shutdown(); }

}  // namespace qv::rt
