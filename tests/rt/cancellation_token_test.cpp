/*
 * Checks a cancellation flag that is shared by copies of a token, wakes waiting threads, runs
 * registered callbacks and passes from parent to child. A callback stays registered only while the
 * handle returned by on_cancel is held, so the tests keep those handles in locals. The threaded
 * tests join their threads before the locals they use go away.
 */
#include "rt/cancellation_token.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

using namespace std::chrono_literals;
using qv::rt::CancellationToken;

namespace {

TEST(CancellationToken, CancelIsSharedByCopiesAndWakesWaiters) {
    CancellationToken token;
    auto copy = token;
    EXPECT_FALSE(copy.is_cancelled());
    // false means the time ran out without a cancel.
    EXPECT_FALSE(copy.wait_for(1ms));
    // The cancel may come before or during this wait; either way it must return true, well inside
    // the 10 seconds.
    std::thread waiter([copy] { EXPECT_TRUE(copy.wait_for(10s)); });
    token.cancel();
    waiter.join();
    EXPECT_TRUE(copy.is_cancelled());
    EXPECT_TRUE(copy.wait_for(0ms));
    token.cancel();  // a second cancel is harmless
}

TEST(CancellationToken, CallbacksRunOnceAndImmediatelyWhenAlreadyCancelled) {
    CancellationToken token;
    int before = 0, after = 0, dropped = 0;
    auto r1 = token.on_cancel([&] { ++before; });
    {
        auto r2 = token.on_cancel([&] { ++dropped; });
    }  // unregistered by the drop
    token.cancel();
    token.cancel();
    EXPECT_EQ(before, 1);
    EXPECT_EQ(dropped, 0);
    // The token is already cancelled, so the callback runs inside on_cancel itself and the count
    // is 1 by the next line.
    auto r3 = token.on_cancel([&] { ++after; });
    EXPECT_EQ(after, 1);
}

TEST(CancellationToken, ThrowingCallbackDoesNotStopTheOthers) {
    CancellationToken token;
    int ran = 0;
    // The exception must not escape cancel() either, or the test would end there.
    auto r1 = token.on_cancel([] { throw std::runtime_error("x"); });
    auto r2 = token.on_cancel([&] { ++ran; });
    token.cancel();
    EXPECT_EQ(ran, 1);
}

TEST(CancellationToken, DroppingARegistrationWaitsForItsRunningCallback) {
    CancellationToken token;
    std::latch entered(1);
    std::atomic<bool> callback_done{false};
    auto reg = token.on_cancel([&] {
        entered.count_down();
        std::this_thread::sleep_for(20ms);
        callback_done = true;
    });
    std::thread canceller([&] { token.cancel(); });
    // Without this wait, reset could come before the callback had started and would simply
    // unregister it.
    entered.wait();
    // Callbacks capture locals by reference, so a reset that returned early could leave one
    // running on destroyed variables.
    reg.reset();
    EXPECT_TRUE(callback_done);  // reset returned only after the callback did
    canceller.join();
}

TEST(CancellationToken, ChildFollowsParentNotTheOtherWay) {
    CancellationToken parent;
    auto child = parent.child();
    auto grandchild = child.child();
    auto sibling = parent.child();
    sibling.cancel();
    EXPECT_FALSE(parent.is_cancelled());
    EXPECT_FALSE(child.is_cancelled());
    parent.cancel();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_TRUE(parent.child().is_cancelled());  // a child of a cancelled token starts cancelled
}

TEST(CancellationToken, DroppedChildLeavesParentUsable) {
    CancellationToken parent;
    for (int i = 0; i < 100; ++i) (void)parent.child();
    int ran = 0;
    auto r = parent.on_cancel([&] { ++ran; });
    parent.cancel();
    EXPECT_EQ(ran, 1);
}

}  // namespace
