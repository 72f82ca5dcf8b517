// Translation lanes: jobs run one at a time in order, the backlog limit, epochs and the drain.
#include "translation/dispatch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace qv::translation::dispatch {
namespace {

using namespace std::chrono_literals;

// A job that holds the lane until opened.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false, entered = false;
    Job job() {
        return [this] {
            std::unique_lock lock(mu);
            entered = true;
            cv.notify_all();
            cv.wait(lock, [&] { return open; });
        };
    }
    // Bounded, so a job that never starts fails the test instead of hanging it.
    bool wait_entered() {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 10s, [&] { return entered; });
    }
    void release() {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }
};

TEST(TranslationLane, RunsJobsInQueueOrderAndDrainsBehindThem) {
    TranslationLane lane;
    std::mutex mu;
    std::vector<int> ran;
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(lane.submit(1, [&, i] {
            std::lock_guard lock(mu);
            ran.push_back(i);
        }));
    EXPECT_TRUE(lane.drain(1).get());
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(TranslationLane, AtMost32JobsWaitBehindTheRunningOne) {
    TranslationLane lane;
    Gate gate;
    ASSERT_TRUE(lane.submit(3, gate.job()));
    ASSERT_TRUE(gate.wait_entered());
    std::atomic<int> ran{0};
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(lane.submit(3, [&] { ++ran; })) << i;
    EXPECT_FALSE(lane.submit(3, [&] { ++ran; }));  // the 33rd waiting job
    // A newer epoch empties the queue and is accepted again; an older one is dropped.
    lane.reset(4);
    EXPECT_FALSE(lane.submit(3, [&] { ++ran; }));
    EXPECT_TRUE(lane.submit(4, [&] { ++ran; }));
    auto drained = lane.drain(4);
    gate.release();
    EXPECT_TRUE(drained.get());
    EXPECT_EQ(ran.load(), 1);
}

TEST(TranslationLane, DrainAnswersFalseForAnotherEpochOrADiscardedMarker) {
    TranslationLane fresh;
    EXPECT_TRUE(fresh.drain(0).get());  // never received a job

    TranslationLane lane;
    ASSERT_TRUE(lane.submit(2, [] {}));
    EXPECT_FALSE(lane.drain(1).get());

    Gate gate;
    ASSERT_TRUE(lane.submit(2, gate.job()));
    ASSERT_TRUE(gate.wait_entered());
    auto drained = lane.drain(2);
    lane.reset(5);  // discards the marker before it runs
    ASSERT_EQ(drained.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(drained.get());
    gate.release();
    EXPECT_EQ(lane.generation(), 5u);
    // The gate lives on this stack: the worker must have left it before the test returns, or a
    // slow worker would wake on a mutex that is gone and hold the process at exit.
    auto left = lane.drain(5);
    ASSERT_EQ(left.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(left.get());
}

}  // namespace
}  // namespace qv::translation::dispatch
