/*
 * Checks a queue between threads, bounded or unbounded, whose copies all refer to the same
 * channel. Values go in through the sending forms and come out in order; a bounded channel makes
 * senders wait for room. Closing refuses new values but lets the queued ones be received, and a
 * cancellation token ends one wait without closing the channel. Each outcome has its own status,
 * and a send that fails hands the value back.
 */
#include "rt/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using qv::rt::CancellationToken;
using qv::rt::Channel;
using qv::rt::RecvStatus;
using qv::rt::SendStatus;

namespace {

// An upper limit for waits that should end at once, so a slow machine does not fail the test.
constexpr auto GENEROUS = 10s;

// Each producer's values arrive in the order it sent them, none lost or duplicated.
void check_fifo_per_producer(Channel<std::pair<int, int>> ch, int producers, int per_producer,
                             int consumers) {
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        // Capturing by value gives each thread its own handle on the same channel.
        threads.emplace_back([=]() mutable {
            for (int i = 0; i < per_producer; ++i) ASSERT_TRUE(ch.send({p, i}));
        });
    }
    std::mutex mu;
    std::vector<std::vector<int>> seen(producers);  // guarded by mu
    std::vector<std::thread> readers;
    for (int c = 0; c < consumers; ++c) {
        readers.emplace_back([&, ch]() mutable {
            // Values are gathered without the lock and merged once at the end, so the mutex does
            // not force the receivers into step.
            std::vector<std::pair<int, int>> mine;
            while (auto v = ch.recv()) mine.push_back(*v);
            // Within one consumer, each producer's values are increasing.
            std::vector<int> last(producers, -1);
            for (auto [p, i] : mine) {
                // last starts at -1, so a first value of 0 passes. Gaps are fine here, because
                // another consumer may have taken the values between.
                EXPECT_GT(i, last[p]);
                last[p] = i;
            }
            std::lock_guard lock(mu);
            for (auto [p, i] : mine) seen[p].push_back(i);
        });
    }
    // The order matters: closing before the producers are done would refuse their sends, and
    // without the close the readers would wait in recv forever.
    for (auto& t : threads) t.join();
    ch.close();
    for (auto& t : readers) t.join();
    for (int p = 0; p < producers; ++p) {
        auto& v = seen[p];
        // Consumers append their shares in any order, so the values are sorted before the check
        // that 0 to per_producer - 1 each occur exactly once. Arrival order was already checked
        // per consumer.
        std::sort(v.begin(), v.end());
        ASSERT_EQ(v.size(), static_cast<std::size_t>(per_producer));
        for (int i = 0; i < per_producer; ++i) EXPECT_EQ(v[i], i);
    }
}

TEST(Channel, FifoAcrossProducersAndConsumers) {
    check_fifo_per_producer(Channel<std::pair<int, int>>::unbounded(), 4, 2000, 1);
    check_fifo_per_producer(Channel<std::pair<int, int>>::unbounded(), 4, 2000, 3);
    // With room for one value, the four producers have to keep waiting for a receive.
    check_fifo_per_producer(Channel<std::pair<int, int>>::bounded(1), 4, 500, 2);
    check_fifo_per_producer(Channel<std::pair<int, int>>::bounded(8), 3, 2000, 3);
}

TEST(Channel, SingleProducerOrderIsExact) {
    auto ch = Channel<int>::bounded(3);
    std::thread producer([ch]() mutable {
        for (int i = 0; i < 1000; ++i) ch.send(i);
        // Closing right after the last send loses nothing: what is still queued is delivered
        // first, and only then does recv come back empty and end the loop, at 1000.
        ch.close();
    });
    int expected = 0;
    while (auto v = ch.recv()) EXPECT_EQ(*v, expected++);
    EXPECT_EQ(expected, 1000);
    producer.join();
}

TEST(Channel, BoundedSendWaitsForRoom) {
    auto ch = Channel<int>::bounded(2);
    EXPECT_EQ(ch.capacity(), 2u);
    EXPECT_TRUE(ch.try_send(1));
    EXPECT_TRUE(ch.try_send(2));
    auto full = ch.try_send(3);
    EXPECT_EQ(full.status, SendStatus::Full);
    EXPECT_EQ(full.value, 3);  // handed back
    EXPECT_EQ(ch.send_for(3, 5ms).status, SendStatus::Timeout);
    // Neither the refused try_send nor the timed-out send_for left its 3 in the queue.
    EXPECT_EQ(ch.len(), 2u);

    std::atomic<bool> sent{false};
    std::thread sender([&, ch]() mutable {
        ch.send(3);
        sent = true;
    });
    // The sender cannot finish while the channel is full; a receive makes room.
    EXPECT_EQ(ch.recv(), 1);
    sender.join();
    EXPECT_TRUE(sent);
    // The sender's 3 lines up behind the 2 that was already waiting.
    EXPECT_EQ(ch.recv(), 2);
    EXPECT_EQ(ch.recv(), 3);
}

TEST(Channel, UnboundedNeverWaits) {
    auto ch = Channel<int>::unbounded();
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(ch.try_send(i));
    EXPECT_EQ(ch.len(), 10000u);
    // A capacity of 0 stands for no limit, not for a channel without room.
    EXPECT_EQ(ch.capacity(), 0u);
}

TEST(Channel, CloseDrainsThenReportsClosedAndRefusesSends) {
    // unique_ptr cannot be copied, so this also proves that values are moved through the channel
    // and back out of a failed send.
    auto ch = Channel<std::unique_ptr<int>>::bounded(4);
    ASSERT_TRUE(ch.send(std::make_unique<int>(1)));
    ASSERT_TRUE(ch.send(std::make_unique<int>(2)));
    ch.close();
    EXPECT_TRUE(ch.is_closed());
    auto back = ch.send_back(std::make_unique<int>(3));
    EXPECT_EQ(back.status, SendStatus::Closed);
    ASSERT_TRUE(back.value && *back.value);
    EXPECT_EQ(**back.value, 3);  // a move-only value comes back intact
    EXPECT_FALSE(ch.send(std::make_unique<int>(4)));
    EXPECT_EQ(ch.try_send(std::make_unique<int>(5)).status, SendStatus::Closed);

    // 1 and 2 were queued before the close and still arrive; Closed is reported only once they are
    // gone.
    EXPECT_EQ(*ch.recv().value(), 1);
    auto second = ch.recv_for(1ms);
    ASSERT_EQ(second.status, RecvStatus::Value);
    EXPECT_EQ(**second, 2);
    EXPECT_FALSE(ch.recv().has_value());
    EXPECT_EQ(ch.recv_for(1ms).status, RecvStatus::Closed);
    EXPECT_EQ(ch.try_recv().status, RecvStatus::Closed);
}

TEST(Channel, CloseWakesBlockedSendersAndReceivers) {
    auto full = Channel<int>::bounded(1);
    // This takes the only slot, so the send in the thread below cannot succeed and has to end
    // through the close.
    full.send(0);
    auto empty = Channel<int>::unbounded();
    std::latch started(2);
    std::thread sender([&, full]() mutable {
        started.count_down();
        EXPECT_FALSE(full.send(1));
    });
    std::thread receiver([&, empty]() mutable {
        started.count_down();
        EXPECT_FALSE(empty.recv().has_value());
    });
    started.wait();
    std::this_thread::sleep_for(5ms);  // let both reach their wait; the test holds without it too
    full.close();
    empty.close();
    sender.join();
    receiver.join();
}

TEST(Channel, RecvForTellsTimeoutFromClosedFromValue) {
    auto ch = Channel<int>::unbounded();
    // On an open, empty channel the waiting form answers Timeout and the form that does not wait
    // answers Empty.
    EXPECT_EQ(ch.recv_for(1ms).status, RecvStatus::Timeout);
    EXPECT_EQ(ch.try_recv().status, RecvStatus::Empty);
    ch.send(7);
    auto r = ch.recv_for(1ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 7);
    ch.close();
    EXPECT_EQ(ch.recv_for(1ms).status, RecvStatus::Closed);
}

TEST(Channel, TimeoutsTooLongForTheClockMeanNoLimit) {
    auto ch = Channel<int>::unbounded();
    std::thread closer([ch]() mutable { ch.close(); });
    // Adding the largest duration to the current time would overflow the clock. It has to count as
    // no limit, so only the close ends this wait.
    EXPECT_EQ(ch.recv_for(std::chrono::nanoseconds::max()).status, RecvStatus::Closed);
    closer.join();
    CancellationToken token;
    std::thread canceller([token] { token.cancel(); });
    EXPECT_TRUE(token.wait_for(std::chrono::nanoseconds::max()));
    canceller.join();
}

TEST(Channel, CancellationWakesAWaitingRecv) {
    auto ch = Channel<int>::unbounded();
    CancellationToken token;
    std::latch started(1);
    std::atomic<int> status{-1};
    std::thread waiter([&, ch]() mutable {
        started.count_down();
        // The status is carried out as an int in an atomic and compared on the main thread after
        // the join.
        status = static_cast<int>(ch.recv_until(token).status);
    });
    started.wait();
    token.cancel();
    waiter.join();
    EXPECT_EQ(status.load(), static_cast<int>(RecvStatus::Cancelled));
    // The channel itself is untouched.
    ch.send(1);
    // A token that is never cancelled leaves the receive to behave as usual.
    EXPECT_EQ(ch.recv_for(GENEROUS, CancellationToken()).status, RecvStatus::Value);
}

TEST(Channel, TokenFormsCoverEveryOutcome) {
    auto ch = Channel<int>::unbounded();
    CancellationToken token;
    EXPECT_EQ(ch.recv_for(1ms, token).status, RecvStatus::Timeout);
    ch.send(1);
    EXPECT_EQ(ch.recv_until(token).status, RecvStatus::Value);
    token.cancel();
    // The 2 is queued, yet the cancelled token decides the result of both receives. Neither takes
    // the value out, so the receive with a fresh token below still gets it, even after the close.
    ch.send(2);
    EXPECT_EQ(ch.recv_until(token).status, RecvStatus::Cancelled);  // cancellation wins
    EXPECT_EQ(ch.recv_for(1ms, token).status, RecvStatus::Cancelled);
    CancellationToken fresh;
    ch.close();
    EXPECT_EQ(ch.recv_until(fresh).status, RecvStatus::Value);
    EXPECT_EQ(ch.recv_until(fresh).status, RecvStatus::Closed);
}

TEST(Channel, CancellationWakesABlockedBoundedSend) {
    auto ch = Channel<int>::bounded(1);
    ch.send(0);
    CancellationToken token;
    std::latch started(1);
    std::thread sender([&, ch]() mutable {
        started.count_down();
        auto r = ch.send_until(1, token);
        EXPECT_EQ(r.status, SendStatus::Cancelled);
        // The value that was not sent comes back to the caller, and the queue keeps only the 0.
        EXPECT_EQ(r.value, 1);
    });
    started.wait();
    token.cancel();
    sender.join();
    EXPECT_EQ(ch.len(), 1u);
}

TEST(Channel, ManyReceiversOneCancelledStillLetOthersReceive) {
    // A receiver that leaves on cancellation must not swallow the wake-up of a value.
    for (int round = 0; round < 50; ++round) {
        // Which thread waits first differs from run to run, so the race is repeated on a new
        // channel each round.
        auto ch = Channel<int>::unbounded();
        CancellationToken token;
        std::atomic<int> got{0};
        std::thread cancelled([&, ch]() mutable { (void)ch.recv_until(token); });
        std::thread plain([&, ch]() mutable {
            if (ch.recv_for(GENEROUS).status == RecvStatus::Value) ++got;
        });
        // The cancel comes before the send and wins over a queued value, so the first receiver
        // cannot take the 1. The plain one must get it; if the wake-up were lost on the leaving
        // receiver, it would time out and got would stay 0.
        token.cancel();
        ch.send(1);
        cancelled.join();
        plain.join();
        EXPECT_EQ(got.load(), 1);
    }
}

}  // namespace
