#include "audio/engine_lifecycle_lock.hpp"

#include <gtest/gtest.h>

#include <future>

#include <mutex>
#include <thread>
#include <vector>

namespace qv::audio {
namespace {

struct RecordingFlag {
    explicit RecordingFlag(bool on) { IS_RECORDING = on; }
    ~RecordingFlag() { IS_RECORDING = false; }
};

void wait_for_waiters(const EngineLifecycleLock& lock, std::size_t n) {
    while (lock.waiting() < n) std::this_thread::yield();
}

TEST(EngineLifecycleLock, EachFormTakesAFreeLockAndTheGuardReleasesIt) {
    {
        auto g = try_acquire_engine_lifecycle_lock();
        ASSERT_TRUE(g);
        EXPECT_TRUE(g->holds_lock());
    }
    {
        auto g = try_acquire_batch_engine_lock();
        ASSERT_TRUE(g);
    }
    {
        auto g = acquire_engine_lifecycle_lock();
        EXPECT_TRUE(g.holds_lock());
    }
    EXPECT_TRUE(try_acquire_engine_lifecycle_lock());
}

TEST(EngineLifecycleLock, NonWaitingFormsRefuseWithTheBusyTextWhileHeld) {
    auto held = acquire_engine_lifecycle_lock();
    RecordingFlag recording(true);  // busy wins over the recording text
    for (auto attempt : {&try_acquire_engine_lifecycle_lock, &try_acquire_batch_engine_lock}) {
        auto g = attempt();
        ASSERT_FALSE(g);
        EXPECT_EQ(g.error(), ENGINE_BUSY_MESSAGE);
    }
}

TEST(EngineLifecycleLock, BatchFormRefusesDuringARecordingAndLetsTheLockGo) {
    RecordingFlag recording(true);
    auto g = try_acquire_batch_engine_lock();
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error(), "Stop the active recording before starting another local AI job.");
    EXPECT_TRUE(try_acquire_engine_lifecycle_lock());
}

TEST(EngineLifecycleLock, WaitersAreServedInArrivalOrderAndATryFailsWhileOneWaits) {
    auto lock = EngineLifecycleLock::create();
    auto holder = std::make_unique<EngineLifecycleGuard>(lock->acquire());
    std::mutex m;
    std::vector<int> order;
    // Each waiter keeps the lock until the gate opens, so the try below meets a held lock however
    // the threads are scheduled.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&, i] {
            auto g = lock->acquire();
            {
                std::lock_guard l(m);
                order.push_back(i);
            }
            opened.wait();
        });
        wait_for_waiters(*lock, static_cast<std::size_t>(i + 1));
    }
    holder.reset();                     // hands the lock straight to waiter 0
    EXPECT_FALSE(lock->try_acquire());  // held by waiter 0, two more queued
    gate.set_value();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(lock->try_acquire());
}

TEST(EngineLifecycleLock, AGuardMovedToAnotherThreadReleasesThere) {
    auto lock = EngineLifecycleLock::create();
    auto g = lock->acquire();
    std::thread([g = std::move(g)]() mutable { EngineLifecycleGuard done = std::move(g); }).join();
    EXPECT_TRUE(lock->try_acquire());
}

}  // namespace
}  // namespace qv::audio
