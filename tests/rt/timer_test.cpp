/*
 * Exercises a timer that runs callbacks once after a delay or repeatedly at an interval, and the
 * handles that cancel them. Callbacks report through channels, latches and atomics, so the tests
 * wait for events instead of guessing how long a run takes. Where something must not happen, a
 * later one-shot on the same timer marks the point by which it would have shown.
 */
#include "rt/timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "rt/channel.hpp"

using namespace std::chrono_literals;
using qv::rt::Channel;
using qv::rt::Timer;

namespace {

constexpr auto GENEROUS = 10s;

TEST(Timer, RunsCallbacksInDeadlineOrderThenSchedulingOrder) {
    Timer timer("t-order");
    auto fired = Channel<int>::unbounded();
    // Scheduled out of order; the same delay keeps scheduling order.
    auto h3 = timer.after(30ms, [=]() mutable { fired.send(3); });
    auto h1 = timer.after(10ms, [=]() mutable { fired.send(1); });
    auto h2a = timer.after(20ms, [=]() mutable { fired.send(21); });
    auto h2b = timer.after(20ms, [=]() mutable { fired.send(22); });
    std::vector<int> order;
    for (int i = 0; i < 4; ++i) {
        auto r = fired.recv_for(GENEROUS);
        ASSERT_TRUE(r);
        order.push_back(*r);
    }
    // Delays of 10, 20, 20 and 30 ms give 1, 21, 22, 3, although 3 was scheduled first.
    EXPECT_EQ(order, (std::vector<int>{1, 21, 22, 3}));
    EXPECT_FALSE(h1.is_active());
}

TEST(Timer, CancelledOneShotNeverRuns) {
    Timer timer("t-cancel");
    std::atomic<bool> ran{false};
    auto h = timer.after(20ms, [&] { ran = true; });
    EXPECT_TRUE(h.is_active());
    h.cancel();
    EXPECT_FALSE(h.is_active());
    // A later timer firing proves the timer thread has passed the cancelled deadline.
    std::latch later(1);
    auto h2 = timer.after(40ms, [&] { later.count_down(); });
    later.wait();
    EXPECT_FALSE(ran);
}

TEST(Timer, PeriodicRepeatsUntilCancelledAndNeverRunsAfterCancelReturns) {
    Timer timer("t-every");
    std::atomic<int> runs{0};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> ran_after_cancel{false};
    auto ticks = Channel<int>::unbounded();
    auto h = timer.every(1ms, [&, ticks]() mutable {
        if (cancelled) ran_after_cancel = true;
        ticks.send(++runs);
    });
    for (int i = 1; i <= 5; ++i) ASSERT_EQ(ticks.recv_for(GENEROUS).value, i);
    h.cancel();
    // Set only after cancel() has returned, so a run that sees the flag began too late. The 20 ms
    // one-shot below leaves room for about twenty periods in which such a run could show up.
    cancelled = true;
    std::latch later(1);
    auto h2 = timer.after(20ms, [&] { later.count_down(); });
    later.wait();
    EXPECT_FALSE(ran_after_cancel);
    EXPECT_FALSE(h.is_active());
}

TEST(Timer, CancelWaitsForARunningCallback) {
    Timer timer("t-running");
    std::latch entered(1);
    std::atomic<bool> finished{false};
    auto h = timer.after(0ms, [&] {
        // Opens before the sleep, so cancel() is called while the callback is in progress;
        // finished can be true right after it only if cancel() waited.
        entered.count_down();
        std::this_thread::sleep_for(20ms);
        finished = true;
    });
    entered.wait();
    h.cancel();
    EXPECT_TRUE(finished);
}

TEST(Timer, CallbacksMayScheduleAndCancelWithoutDeadlock) {
    Timer timer("t-reentrant");
    auto done = Channel<int>::unbounded();
    qv::rt::TimerHandle self;
    std::mutex mu;
    std::atomic<int> periodic_runs{0};
    std::unique_lock outer(mu);  // the callback reads `self` only once it is assigned
    self = timer.every(1ms, [&]() mutable {
        if (++periodic_runs == 3) {
            std::lock_guard lock(mu);
            self.cancel();  // cancelling itself from inside must not wait on itself
            (void)timer.after(1ms, [done]() mutable { done.send(1); });
        }
    });
    outer.unlock();
    ASSERT_TRUE(done.recv_for(GENEROUS));
    // The message on done comes from a callback scheduled after the third run cancelled itself, so
    // a count still at 3 shows that the cancel from inside took effect.
    EXPECT_EQ(periodic_runs.load(), 3);
}

TEST(Timer, ThrowingCallbackIsLoggedAndTheTimerGoesOn) {
    Timer timer("t-throw");
    auto ticks = Channel<int>::unbounded();
    std::atomic<int> n{0};
    auto h = timer.every(1ms, [&, ticks]() mutable {
        // Sends before it throws, so each failing run is still seen; receiving 2 and 3 shows that
        // an exception does not end the repetition.
        ticks.send(++n);
        throw std::runtime_error("tick failed");
    });
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(ticks.recv_for(GENEROUS).value, i);
    h.cancel();
}

TEST(Timer, StopDropsPendingCallbacksAndIgnoresNewOnes) {
    // Both are declared outside the inner block because they are used after the timer is
    // destroyed.
    std::atomic<bool> ran{false};
    qv::rt::TimerHandle pending;
    {
        Timer timer("t-stop");
        pending = timer.after(1h, [&] { ran = true; });
        timer.stop();
        auto late = timer.after(0ms, [&] { ran = true; });
        EXPECT_FALSE(late.is_active());
    }
    EXPECT_FALSE(ran);
    pending.cancel();  // the timer is gone: harmless
    EXPECT_FALSE(pending.is_active());
}

TEST(Timer, GlobalTimerRuns) {
    std::latch fired(1);
    auto h = qv::rt::timer().after(1ms, [&] { fired.count_down(); });
    fired.wait();
}

}  // namespace
