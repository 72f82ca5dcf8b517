#include "rt/executor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>

using namespace std::chrono_literals;
using qv::rt::Executor;
using qv::rt::JoinHandle;

namespace {

// Long enough that a healthy run never hits it, short enough that a hang fails fast.
constexpr auto GENEROUS = 10s;

TEST(Executor, GrowsSoTasksBlockingOnEachOtherAllFinish) {
    // Every task waits until all 16 have started: with a fixed pool smaller than 16 this deadlocks.
    Executor ex(
        Executor::Options{.name = "grow", .min_workers = 0, .max_workers = 64, .idle_timeout = 1000ms});
    constexpr int N = 16;
    std::latch all_started(N);
    std::atomic<int> done{0};
    std::vector<JoinHandle> handles;
    for (int i = 0; i < N; ++i) {
        handles.push_back(ex.spawn("blocker", [&] {
            all_started.arrive_and_wait();
            ++done;
        }));
    }
    for (auto& h : handles) ASSERT_TRUE(h.join_for(GENEROUS));
    EXPECT_EQ(done.load(), N);
    EXPECT_GE(ex.worker_count(), static_cast<std::size_t>(N));
}

TEST(Executor, IdleWorkersRetire) {
    Executor ex(
        Executor::Options{.name = "retire", .min_workers = 1, .max_workers = 64, .idle_timeout = 20ms});
    std::latch all_started(4);
    std::vector<JoinHandle> handles;
    for (int i = 0; i < 4; ++i) handles.push_back(ex.spawn("t", [&] { all_started.arrive_and_wait(); }));
    // The latch only opens once four workers run at the same time, so the pool did grow to four;
    // reading worker_count() here would race with workers that already retired on a loaded machine.
    for (auto& h : handles) ASSERT_TRUE(h.join_for(GENEROUS));
    for (int i = 0; i < 1000 && ex.worker_count() > 1; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ex.worker_count(), 1u);
    // A retired pool still runs new work.
    std::atomic<bool> ran{false};
    auto h = ex.spawn("after-retire", [&] { ran = true; });
    ASSERT_TRUE(h.join_for(GENEROUS));
    EXPECT_TRUE(ran);
}

TEST(Executor, JoinWaitsJoinForTimesOutDetachLetsItRun) {
    Executor ex;
    std::latch release(1);
    std::atomic<bool> finished{false};
    auto h = ex.spawn("gate", [&] {
        release.wait();
        finished = true;
    });
    EXPECT_FALSE(h.join_for(10ms));
    EXPECT_FALSE(h.is_finished());
    EXPECT_TRUE(h.joinable());
    release.count_down();
    h.join();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(h.joinable());

    std::latch detached_ran(1);
    auto d = ex.spawn("detached", [&] { detached_ran.count_down(); });
    d.detach();
    EXPECT_FALSE(d.joinable());
    detached_ran.wait();
}

TEST(Executor, ExceptionInTaskIsContainedAndTheTaskCountsAsFinished) {
    Executor ex(
        Executor::Options{.name = "throw", .min_workers = 1, .max_workers = 1, .idle_timeout = 1000ms});
    auto h1 = ex.spawn("throws", [] { throw std::runtime_error("boom"); });
    auto h2 = ex.spawn("throws-int", [] { throw 42; });
    ASSERT_TRUE(h1.join_for(GENEROUS));
    ASSERT_TRUE(h2.join_for(GENEROUS));
    // The single worker survived both and still runs work.
    std::atomic<bool> ran{false};
    auto h3 = ex.spawn("after", [&] { ran = true; });
    ASSERT_TRUE(h3.join_for(GENEROUS));
    EXPECT_TRUE(ran);
}

TEST(Executor, SpawnBlockingReturnsValueOrException) {
    Executor ex;
    auto f = ex.spawn_blocking([] { return 6 * 7; });
    ASSERT_EQ(f.wait_for(GENEROUS), std::future_status::ready);
    EXPECT_EQ(f.get(), 42);
    auto g = ex.spawn_blocking([]() -> int { throw std::runtime_error("bad"); });
    EXPECT_THROW(g.get(), std::runtime_error);
}

TEST(Executor, ShutdownDrainsQueuedTasksAndRefusesNewOnes) {
    Executor ex(
        Executor::Options{.name = "drain", .min_workers = 0, .max_workers = 1, .idle_timeout = 1000ms});
    std::latch gate(1);
    std::atomic<int> ran{0};
    std::vector<JoinHandle> handles;
    handles.push_back(ex.spawn("first", [&] {
        gate.wait();
        ++ran;
    }));
    for (int i = 0; i < 10; ++i) handles.push_back(ex.spawn("queued", [&] { ++ran; }));
    EXPECT_GE(ex.queued(), 1u);  // one worker, blocked: the rest wait in the queue
    std::thread releaser([&] {
        std::this_thread::sleep_for(10ms);
        gate.count_down();
    });
    ex.shutdown();
    releaser.join();
    EXPECT_EQ(ran.load(), 11);
    EXPECT_EQ(ex.worker_count(), 0u);
    for (auto& h : handles) EXPECT_TRUE(h.is_finished());

    auto late = ex.spawn("late", [&] { ++ran; });
    EXPECT_TRUE(late.is_finished());
    auto late_future = ex.spawn_blocking([] { return 1; });
    EXPECT_THROW(late_future.get(), std::future_error);
    EXPECT_EQ(ran.load(), 11);
}

TEST(Executor, GlobalSpawnRuns) {
    std::atomic<bool> ran{false};
    auto h = qv::rt::spawn("global", [&] { ran = true; });
    ASSERT_TRUE(h.join_for(GENEROUS));
    EXPECT_TRUE(ran);
    EXPECT_EQ(qv::rt::spawn_blocking([] { return 5; }).get(), 5);
}

}  // namespace
