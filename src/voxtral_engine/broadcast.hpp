#pragma once
// Broadcast<T>: every subscriber sees every value sent after it subscribed, in order. The channel
// keeps only the last `capacity` values and never makes a sender wait; a subscriber that falls
// further behind is told how many values it lost and goes on with the oldest one still kept.
// The channel closes when the last sender handle goes; subscribers then drain what is kept.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "rt/deadline.hpp"

namespace qv::voxtral_engine {

enum class BroadcastStatus { Value, Lagged, Timeout, Closed };

template <class T>
struct BroadcastItem {
    BroadcastStatus status = BroadcastStatus::Timeout;
    std::optional<T> value;    // set for Value
    std::uint64_t missed = 0;  // set for Lagged: the number of values this subscriber lost
};

namespace detail {

template <class T>
struct BroadcastState {
    explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    const std::size_t capacity;
    std::mutex mu;
    std::condition_variable cv;  // woken by every send and by the close (with mu)
    std::deque<T> ring;          // guarded by mu; the last `capacity` values
    std::uint64_t next_seq = 0;  // guarded by mu; sequence number of the next value sent
    bool closed = false;         // guarded by mu
    std::size_t receivers = 0;   // guarded by mu
    // Called after every send and at the close, outside mu: for a receiver that also waits on
    // other sources. Keyed by registration.
    std::map<std::uint64_t, std::function<void()>> notifiers;  // guarded by mu
    std::uint64_t next_notifier = 0;                           // guarded by mu

    void notify_others(std::unique_lock<std::mutex>& lock) {
        if (notifiers.empty()) return;
        std::vector<std::function<void()>> calls;
        for (const auto& [id, fn] : notifiers) calls.push_back(fn);
        lock.unlock();
        for (auto& fn : calls) fn();
    }
};

template <class T>
struct BroadcastSenderLife {
    explicit BroadcastSenderLife(std::shared_ptr<BroadcastState<T>> s) : state(std::move(s)) {}
    BroadcastSenderLife(const BroadcastSenderLife&) = delete;
    BroadcastSenderLife& operator=(const BroadcastSenderLife&) = delete;
    ~BroadcastSenderLife() {
        std::unique_lock lock(state->mu);
        state->closed = true;
        state->cv.notify_all();
        state->notify_others(lock);
    }
    std::shared_ptr<BroadcastState<T>> state;
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
public:
    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state) : s_(std::move(state)) {
        std::lock_guard lock(s_->mu);
        next_ = s_->next_seq;
        ++s_->receivers;
    }
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : s_(std::move(other.s_)),
          next_(other.next_),
          notifier_(std::exchange(other.notifier_, std::nullopt)) {}
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
    ~BroadcastReceiver() {
        if (!s_) return;
        std::lock_guard lock(s_->mu);
        --s_->receivers;
        if (notifier_) s_->notifiers.erase(*notifier_);
    }

    // Runs `fn` after every value sent and at the close, until this receiver goes. One per receiver.
    void on_send(std::function<void()> fn) {
        std::lock_guard lock(s_->mu);
        if (notifier_) s_->notifiers.erase(*notifier_);
        notifier_ = s_->next_notifier++;
        s_->notifiers.emplace(*notifier_, std::move(fn));
    }

    // The next value, a Lagged report, Closed once the senders are gone and everything kept was
    // read, or Timeout.
    BroadcastItem<T> recv_for(std::chrono::nanoseconds timeout) {
        const auto deadline = rt::deadline_after(timeout);
        std::unique_lock lock(s_->mu);
        if (!s_->cv.wait_until(lock, deadline, [&] { return next_ < s_->next_seq || s_->closed; }))
            return {BroadcastStatus::Timeout, std::nullopt, 0};
        if (next_ >= s_->next_seq) return {BroadcastStatus::Closed, std::nullopt, 0};
        const std::uint64_t oldest = s_->next_seq - s_->ring.size();
        if (next_ < oldest) {
            const std::uint64_t missed = oldest - next_;
            next_ = oldest;
            return {BroadcastStatus::Lagged, std::nullopt, missed};
        }
        T value = s_->ring[static_cast<std::size_t>(next_ - oldest)];
        ++next_;
        return {BroadcastStatus::Value, std::move(value), 0};
    }

private:
    std::shared_ptr<detail::BroadcastState<T>> s_;
    std::uint64_t next_ = 0;
    std::optional<std::uint64_t> notifier_;
};

template <class T>
class BroadcastSender {
public:
    explicit BroadcastSender(std::size_t capacity)
        : life_(std::make_shared<detail::BroadcastSenderLife<T>>(
              std::make_shared<detail::BroadcastState<T>>(capacity))) {}

    // Keeps the value for the subscribers; false (the value is lost) when nobody is subscribed.
    bool send(T value) const {
        auto& s = *life_->state;
        std::unique_lock lock(s.mu);
        if (s.receivers == 0) return false;
        s.ring.push_back(std::move(value));
        if (s.ring.size() > s.capacity) s.ring.pop_front();
        ++s.next_seq;
        s.cv.notify_all();
        s.notify_others(lock);
        return true;
    }

    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(life_->state); }

private:
    std::shared_ptr<detail::BroadcastSenderLife<T>> life_;
};

}  // namespace qv::voxtral_engine
