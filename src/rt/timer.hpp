#pragma once
// Timer: one thread that runs delayed (after) and periodic (every) callbacks in deadline order;
// callbacks due at the same instant run in the order they were scheduled. Callbacks run on the
// timer thread without the timer's lock held, so they may schedule or cancel timers; they should
// be short and hand long work to rt::spawn. An exception from a callback is logged; a periodic
// timer keeps running after one.
//
// TimerHandle::cancel(): once it returns, the callback is not running and will not start again
// (when called from inside the callback itself, only later runs are prevented). Do not cancel while
// holding a lock the callback takes. Dropping a handle does not cancel the timer.
//
// A periodic timer that falls behind skips the ticks it missed rather than running them in a burst.
// Destroying the Timer stops its thread; callbacks not yet due never run.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qv::rt {

namespace detail {
struct TimerCore;
}

class TimerHandle {
public:
    TimerHandle() = default;
    TimerHandle(std::weak_ptr<detail::TimerCore> core, std::uint64_t id);

    void cancel() const;
    // True while the timer may still run its callback (a one-shot timer that has started is done).
    bool is_active() const;

private:
    std::weak_ptr<detail::TimerCore> core_;
    std::uint64_t id_ = 0;
};

class Timer {
public:
    explicit Timer(std::string name = "rt-timer");
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer();

    TimerHandle after(std::chrono::nanoseconds delay, std::function<void()> fn);
    // First run one period from now.
    TimerHandle every(std::chrono::nanoseconds period, std::function<void()> fn);

    // Stops the thread (waits for a running callback); later scheduling is ignored. Idempotent.
    void stop();

private:
    std::shared_ptr<detail::TimerCore> core_;
};

// The process-wide timer.
Timer& timer();

}  // namespace qv::rt
