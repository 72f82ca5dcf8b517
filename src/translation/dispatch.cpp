#include "translation/dispatch.hpp"

#include <chrono>
#include <optional>

#include "rt/executor.hpp"

namespace qv::translation::dispatch {
namespace {

// Tells a drain whether its marker ran; a marker destroyed unrun answers false.
class DrainSignal {
public:
    std::future<bool> future() { return promise_.get_future(); }
    void fire() {
        if (!answered_) promise_.set_value(true);
        answered_ = true;
    }
    ~DrainSignal() {
        if (!answered_) promise_.set_value(false);
    }

private:
    std::promise<bool> promise_;
    bool answered_ = false;
};

std::future<bool> ready(bool value) {
    std::promise<bool> p;
    p.set_value(value);
    return p.get_future();
}

}  // namespace

struct TranslationLane::WaitingJobs {
    std::mutex mu;
    std::condition_variable wake_cv;
    std::deque<Job> jobs;       // guarded by mu
    std::uint64_t epoch = 0;    // guarded by mu
    bool wake = false;          // guarded by mu; a wake signal is pending (capacity 1)
    bool closed = false;        // guarded by mu; the lane let go: the worker ends
    bool worker_ended = false;  // guarded by mu
};

namespace {

constexpr std::chrono::milliseconds WORKER_IDLE{1'000};

void run_worker(const std::shared_ptr<TranslationLane::WaitingJobs>& w) {
    for (;;) {
        {
            // An idle worker retires (the next submit starts another), so nothing keeps the run
            // time's shutdown waiting at exit.
            std::unique_lock lock(w->mu);
            const bool woken = w->wake_cv.wait_for(lock, WORKER_IDLE, [&] { return w->wake || w->closed; });
            if (!woken || (w->closed && !w->wake)) {
                w->worker_ended = true;
                w->jobs.clear();  // only a closed lane can leave any
                return;
            }
            w->wake = false;
        }
        for (;;) {
            std::optional<Job> job;
            {
                std::lock_guard lock(w->mu);
                if (w->jobs.empty()) break;
                job = std::move(w->jobs.front());
                w->jobs.pop_front();
            }
            (*job)();
        }
    }
}

void send_wake(TranslationLane::WaitingJobs& w) {
    w.wake = true;
    w.wake_cv.notify_one();
}

}  // namespace

TranslationLane::~TranslationLane() {
    std::lock_guard lock(mu_);
    if (!waiting_) return;
    std::lock_guard jobs_lock(waiting_->mu);
    waiting_->jobs.clear();
    waiting_->closed = true;
    waiting_->wake_cv.notify_one();
}

bool TranslationLane::submit(std::uint64_t epoch, Job job) {
    std::deque<Job> discarded;  // destroyed after both locks are released
    std::lock_guard lock(mu_);
    if (epoch < generation_.load()) return false;
    generation_.store(epoch);
    // The worker decides to retire under the jobs lock, so the check and the append below are one
    // step: a job is never left behind a worker that has gone.
    std::unique_lock<std::mutex> jobs_lock;
    if (waiting_) {
        jobs_lock = std::unique_lock(waiting_->mu);
        if (waiting_->worker_ended) {
            jobs_lock.unlock();
            waiting_.reset();
        }
    }
    if (!waiting_) {
        waiting_ = std::make_shared<WaitingJobs>();
        waiting_->epoch = epoch;
        rt::spawn("translation-lane", [w = waiting_] { run_worker(w); }).detach();
        jobs_lock = std::unique_lock(waiting_->mu);
    }
    if (waiting_->epoch < epoch) {
        discarded.swap(waiting_->jobs);
        waiting_->epoch = epoch;
    }
    if (waiting_->epoch == epoch && waiting_->jobs.size() < LANE_WAITING_LIMIT) {
        waiting_->jobs.push_back(std::move(job));
        send_wake(*waiting_);
        return true;
    }
    return false;
}

void TranslationLane::reset(std::uint64_t epoch) {
    std::deque<Job> discarded;
    std::lock_guard lock(mu_);
    std::uint64_t seen = generation_.load();
    while (seen < epoch && !generation_.compare_exchange_weak(seen, epoch)) {
    }
    if (!waiting_) return;
    std::lock_guard jobs_lock(waiting_->mu);
    if (waiting_->epoch < epoch) {
        discarded.swap(waiting_->jobs);
        waiting_->epoch = epoch;
    }
}

std::future<bool> TranslationLane::drain(std::uint64_t epoch) {
    std::lock_guard lock(mu_);
    if (epoch != generation_.load()) return ready(false);
    if (!waiting_) return ready(true);
    std::lock_guard jobs_lock(waiting_->mu);
    if (waiting_->epoch != epoch) return ready(false);
    if (waiting_->worker_ended) return ready(true);  // it ends only with nothing queued
    auto signal = std::make_shared<DrainSignal>();
    std::future<bool> answer = signal->future();
    waiting_->jobs.push_back([signal] { signal->fire(); });
    send_wake(*waiting_);
    return answer;
}

TranslationLane& INBOUND() {
    static TranslationLane lane;
    return lane;
}

TranslationLane& OUTBOUND() {
    static TranslationLane lane;
    return lane;
}

}  // namespace qv::translation::dispatch
