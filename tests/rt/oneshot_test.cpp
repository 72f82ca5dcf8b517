/*
 * Exercises a channel that carries one value from copyable senders to a receiver, which can poll,
 * wait with or without a limit, or wait under a cancellation token. The tests tell the outcomes
 * apart: Timeout or Empty while a value may still come, Closed once it was taken or the senders
 * are gone, Cancelled when the token fires.
 */
#include "rt/oneshot.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <thread>

#include "rt/executor.hpp"

using namespace std::chrono_literals;
using qv::rt::CancellationToken;
using qv::rt::RecvStatus;

namespace {

TEST(Oneshot, FirstSendWinsAndWakesTheReceiver) {
    auto [tx, rx] = qv::rt::oneshot<std::string>();
    EXPECT_EQ(rx.wait_for(1ms).status, RecvStatus::Timeout);
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
    // The thread sends through its own copy. The outer tx lives to the end of the test, so the
    // Closed below comes from the value having been taken, not from lost senders.
    std::thread sender([tx = tx] {
        EXPECT_TRUE(tx.send("first"));
        EXPECT_FALSE(tx.send("second"));
    });
    EXPECT_EQ(rx.wait(), "first");
    sender.join();
    // Taken: nothing more comes.
    EXPECT_EQ(rx.wait_for(1ms).status, RecvStatus::Closed);
}

TEST(Oneshot, SendersGoneWithoutSendingMeansClosed) {
    auto pair = qv::rt::oneshot<int>();
    auto rx = pair.receiver;
    std::latch waiting(1);
    std::thread waiter([&] {
        waiting.count_down();
        EXPECT_FALSE(rx.wait().has_value());
    });
    waiting.wait();
    {
        auto moved = std::move(pair);  // the copies of the sender all go here
        auto copy = moved.sender;
    }
    waiter.join();
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
}

TEST(Oneshot, CarriesAResultOutOfASpawnedTask) {
    auto [tx, rx] = qv::rt::oneshot<std::unique_ptr<int>>();
    auto h = qv::rt::spawn("oneshot-producer", [tx = tx] { tx.send(std::make_unique<int>(9)); });
    auto r = rx.wait_for(10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(**r, 9);
    h.join();
}

TEST(Oneshot, WaitUntilReturnsOnCancellation) {
    auto [tx, rx] = qv::rt::oneshot<int>();
    CancellationToken token;
    std::thread canceller([token] { token.cancel(); });
    EXPECT_EQ(rx.wait_until(token).status, RecvStatus::Cancelled);
    canceller.join();
    // A cancelled wait does not use up the channel: a value sent afterwards still arrives under a
    // fresh token.
    tx.send(3);
    EXPECT_EQ(rx.wait_until(CancellationToken()).value, 3);
}

}  // namespace
