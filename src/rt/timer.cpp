#include "rt/timer.hpp"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "rt/deadline.hpp"
#include "rt/log_target.hpp"
#include "util/log.hpp"

namespace qv::rt {

namespace detail {

using Clock = std::chrono::steady_clock;

struct TimerCore {
    struct Job {
        std::shared_ptr<std::function<void()>> fn;
        Clock::duration period{0};  // zero for a one-shot timer
    };
    struct Due {
        Clock::time_point when;
        std::uint64_t seq;  // breaks ties in scheduling order
        std::uint64_t id;
        bool operator>(const Due& o) const { return when != o.when ? when > o.when : seq > o.seq; }
    };

    std::mutex mu;
    std::condition_variable cv;       // wakes the timer thread on new work and on stop (with mu)
    std::condition_variable done_cv;  // signalled when a callback returns (with mu)
    std::priority_queue<Due, std::vector<Due>, std::greater<>> heap;  // guarded by mu; may hold cancelled ids
    std::map<std::uint64_t, Job> jobs;  // guarded by mu; the timers still active
    std::uint64_t next_id = 1;          // guarded by mu
    std::uint64_t next_seq = 0;         // guarded by mu
    std::uint64_t running_id = 0;       // guarded by mu; the callback running now, 0 if none
    bool stopping = false;              // guarded by mu
    std::mutex join_mu;                 // serialises stop()'s join
    std::thread thread;                 // guarded by join_mu after the constructor
    std::thread::id thread_id;          // set before any callback runs; immutable after

    std::uint64_t schedule(Clock::duration delay, Clock::duration period, std::function<void()> fn) {
        std::lock_guard lock(mu);
        if (stopping) return 0;
        auto id = next_id++;
        jobs.emplace(id, Job{std::make_shared<std::function<void()>>(std::move(fn)), period});
        heap.push(Due{deadline_after(delay), next_seq++, id});
        cv.notify_one();
        return id;
    }

    void cancel(std::uint64_t id) {
        std::unique_lock lock(mu);
        jobs.erase(id);
        if (std::this_thread::get_id() != thread_id) {
            done_cv.wait(lock, [&] { return running_id != id; });
        }
    }

    bool is_active(std::uint64_t id) {
        std::lock_guard lock(mu);
        return jobs.count(id) > 0;
    }

    void run() {
        std::unique_lock lock(mu);
        while (!stopping) {
            if (heap.empty()) {
                cv.wait(lock, [&] { return stopping || !heap.empty(); });
                continue;
            }
            Due due = heap.top();
            auto it = jobs.find(due.id);
            if (it == jobs.end()) {  // cancelled
                heap.pop();
                continue;
            }
            auto now = Clock::now();
            if (now < due.when) {
                cv.wait_until(lock, due.when);
                continue;
            }
            heap.pop();
            auto fn = it->second.fn;
            auto period = it->second.period;
            if (period == Clock::duration::zero()) jobs.erase(it);
            running_id = due.id;
            lock.unlock();
            try {
                (*fn)();
            } catch (const std::exception& e) {
                qv::log::error(LOG_TARGET, "timer callback failed: {}", e.what());
            } catch (...) {
                qv::log::error(LOG_TARGET, "timer callback failed with an unknown exception");
            }
            fn.reset();
            lock.lock();
            running_id = 0;
            done_cv.notify_all();
            if (period != Clock::duration::zero() && jobs.count(due.id) > 0) {
                auto next = Clock::time_point::max() - due.when > period ? due.when + period
                                                                         : Clock::time_point::max();
                now = Clock::now();
                if (next <= now) next = now + period;  // fell behind: skip the missed ticks
                heap.push(Due{next, next_seq++, due.id});
            }
        }
        // Callbacks that never ran are destroyed after the lock is released: their captures may
        // do anything in their destructors.
        std::map<std::uint64_t, Job> dropped;
        dropped.swap(jobs);
        lock.unlock();
    }
};

}  // namespace detail

TimerHandle::TimerHandle(std::weak_ptr<detail::TimerCore> core, std::uint64_t id)
    : core_(std::move(core)), id_(id) {}

void TimerHandle::cancel() const {
    if (auto core = core_.lock(); core && id_ != 0) core->cancel(id_);
}

bool TimerHandle::is_active() const {
    auto core = core_.lock();
    return core && id_ != 0 && core->is_active(id_);
}

Timer::Timer(std::string name) : core_(std::make_shared<detail::TimerCore>()) {
    auto core = core_;
    std::lock_guard lock(core->mu);
    // The thread shares ownership, so a timer destroyed from its own callback stays valid until
    // the thread is out of run().
    core->thread = std::thread([core, name] {
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        core->run();
    });
    core->thread_id = core->thread.get_id();
}

Timer::~Timer() { stop(); }

TimerHandle Timer::after(std::chrono::nanoseconds delay, std::function<void()> fn) {
    auto id = core_->schedule(std::chrono::duration_cast<detail::Clock::duration>(delay),
                              detail::Clock::duration::zero(), std::move(fn));
    return TimerHandle(core_, id);
}

TimerHandle Timer::every(std::chrono::nanoseconds period, std::function<void()> fn) {
    auto p = std::chrono::duration_cast<detail::Clock::duration>(period);
    if (p <= detail::Clock::duration::zero()) p = detail::Clock::duration(1);
    auto id = core_->schedule(p, p, std::move(fn));
    return TimerHandle(core_, id);
}

void Timer::stop() {
    std::lock_guard join_lock(core_->join_mu);
    {
        std::lock_guard lock(core_->mu);
        core_->stopping = true;
        core_->cv.notify_all();
    }
    if (core_->thread.joinable()) {
        if (core_->thread.get_id() == std::this_thread::get_id()) {
            qv::log::error(LOG_TARGET, "timer stopped from its own callback");
            core_->thread.detach();
        } else {
            core_->thread.join();
        }
    }
}

Timer& timer() {
    static Timer instance("rt-timer");
    return instance;
}

}  // namespace qv::rt
