#pragma once
// Channel<T>: a multi-producer, multi-consumer FIFO queue. A Channel is a cheap, copyable handle;
// all copies share one queue. Bounded channels hold at most `capacity` values and make send()
// wait for room; unbounded ones never make a sender wait.
//
// close() is final: it wakes every waiting sender and receiver, later sends fail (the value is
// handed back to the caller), and receivers still get every value already queued; once the queue
// is drained they get Closed (recv() returns nullopt). Values are delivered in the order their
// send() calls entered the queue; each value goes to exactly one receiver.
//
// The *_until / token-taking forms also return when the CancellationToken is cancelled; a cancelled
// token wins over a queued value, so a loop that stops on cancellation stops promptly.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "rt/cancellation_token.hpp"
#include "rt/deadline.hpp"
#include "rt/recv_result.hpp"

namespace qv::rt {

enum class SendStatus { Sent, Full, Closed, Timeout, Cancelled };

template <class T>
struct SendResult {
    SendStatus status = SendStatus::Sent;
    std::optional<T> value;  // the value handed back when it was not sent

    explicit operator bool() const { return status == SendStatus::Sent; }
};

template <class T>
class Channel {
public:
    // A capacity of 0 is taken as 1 (there is no rendezvous mode).
    static Channel bounded(std::size_t capacity) { return Channel(capacity == 0 ? 1 : capacity); }
    static Channel unbounded() { return Channel(0); }

    // Waits for room; false when the channel is (or becomes) closed, the value is then dropped.
    bool send(T value) { return static_cast<bool>(send_impl(std::move(value), nullptr, nullptr)); }
    // Same, but hands the value back on failure.
    SendResult<T> send_back(T value) { return send_impl(std::move(value), nullptr, nullptr); }
    SendResult<T> send_for(T value, std::chrono::nanoseconds timeout) {
        auto deadline = deadline_after(timeout);
        return send_impl(std::move(value), &deadline, nullptr);
    }
    SendResult<T> send_until(T value, const CancellationToken& token) {
        return send_impl(std::move(value), nullptr, &token);
    }
    // Never waits: Full when a bounded channel has no room.
    SendResult<T> try_send(T value) {
        std::lock_guard lock(s_->mu);
        if (s_->closed) return {SendStatus::Closed, std::move(value)};
        if (full_locked()) return {SendStatus::Full, std::move(value)};
        push_locked(std::move(value));
        return {SendStatus::Sent, std::nullopt};
    }

    // Waits for a value; nullopt once the channel is closed and drained.
    std::optional<T> recv() {
        auto r = recv_impl(nullptr, nullptr);
        return std::move(r.value);
    }
    // Value, Timeout or Closed.
    RecvResult<T> recv_for(std::chrono::nanoseconds timeout) {
        auto deadline = deadline_after(timeout);
        return recv_impl(&deadline, nullptr);
    }
    // Value, Closed or Cancelled.
    RecvResult<T> recv_until(const CancellationToken& token) { return recv_impl(nullptr, &token); }
    // Value, Timeout, Closed or Cancelled.
    RecvResult<T> recv_for(std::chrono::nanoseconds timeout, const CancellationToken& token) {
        auto deadline = deadline_after(timeout);
        return recv_impl(&deadline, &token);
    }
    // Never waits: Value, Empty or Closed.
    RecvResult<T> try_recv() {
        std::lock_guard lock(s_->mu);
        if (!s_->queue.empty()) return RecvResult<T>::of(pop_locked());
        return RecvResult<T>::none(s_->closed ? RecvStatus::Closed : RecvStatus::Empty);
    }

    void close() {
        std::lock_guard lock(s_->mu);
        s_->closed = true;
        s_->not_empty.notify_all();
        s_->not_full.notify_all();
    }
    bool is_closed() const {
        std::lock_guard lock(s_->mu);
        return s_->closed;
    }
    std::size_t len() const {
        std::lock_guard lock(s_->mu);
        return s_->queue.size();
    }
    // 0 for an unbounded channel.
    std::size_t capacity() const { return s_->capacity; }

    bool operator==(const Channel& other) const { return s_ == other.s_; }

private:
    struct State {
        explicit State(std::size_t cap) : capacity(cap) {}
        const std::size_t capacity;  // 0 = unbounded; immutable
        mutable std::mutex mu;
        std::condition_variable not_empty;  // receivers wait here (with mu)
        std::condition_variable not_full;   // senders of a bounded channel wait here (with mu)
        std::deque<T> queue;                // guarded by mu
        bool closed = false;                // guarded by mu
    };

    explicit Channel(std::size_t capacity) : s_(std::make_shared<State>(capacity)) {}

    bool full_locked() const { return s_->capacity != 0 && s_->queue.size() >= s_->capacity; }

    void push_locked(T value) {
        s_->queue.push_back(std::move(value));
        s_->not_empty.notify_one();
    }

    T pop_locked() {
        T v = std::move(s_->queue.front());
        s_->queue.pop_front();
        if (s_->capacity != 0) s_->not_full.notify_one();
        return v;
    }

    // Wakes the waiters of `cv` when `token` is cancelled. Taking the channel lock before notifying
    // closes the window between a waiter's check of the token and its wait.
    CancelRegistration wake_on_cancel(const CancellationToken* token, std::condition_variable State::*cv) {
        if (token == nullptr) return {};
        std::weak_ptr<State> weak = s_;
        return token->on_cancel([weak, cv] {
            if (auto s = weak.lock()) {
                std::lock_guard lock(s->mu);
                ((*s).*cv).notify_all();
            }
        });
    }

    template <class Pred>
    static bool wait_locked(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            const std::chrono::steady_clock::time_point* deadline, Pred pred) {
        if (deadline == nullptr) {
            cv.wait(lock, pred);
            return true;
        }
        return cv.wait_until(lock, *deadline, pred);
    }

    SendResult<T> send_impl(T value, const std::chrono::steady_clock::time_point* deadline,
                            const CancellationToken* token) {
        auto reg = wake_on_cancel(token, &State::not_full);
        std::unique_lock lock(s_->mu);
        auto cancelled = [&] { return token != nullptr && token->is_cancelled(); };
        bool ready = wait_locked(s_->not_full, lock, deadline,
                                 [&] { return s_->closed || !full_locked() || cancelled(); });
        if (s_->closed) return {SendStatus::Closed, std::move(value)};
        if (cancelled()) {
            // This sender may have taken the wake-up of a free slot; hand it on.
            if (!full_locked()) s_->not_full.notify_one();
            return {SendStatus::Cancelled, std::move(value)};
        }
        if (!ready) return {SendStatus::Timeout, std::move(value)};
        push_locked(std::move(value));
        return {SendStatus::Sent, std::nullopt};
    }

    RecvResult<T> recv_impl(const std::chrono::steady_clock::time_point* deadline,
                            const CancellationToken* token) {
        auto reg = wake_on_cancel(token, &State::not_empty);
        std::unique_lock lock(s_->mu);
        auto cancelled = [&] { return token != nullptr && token->is_cancelled(); };
        wait_locked(s_->not_empty, lock, deadline,
                    [&] { return !s_->queue.empty() || s_->closed || cancelled(); });
        if (cancelled()) {
            // This receiver may have taken the wake-up of a queued value; hand it on.
            if (!s_->queue.empty()) s_->not_empty.notify_one();
            return RecvResult<T>::none(RecvStatus::Cancelled);
        }
        if (!s_->queue.empty()) return RecvResult<T>::of(pop_locked());
        if (s_->closed) return RecvResult<T>::none(RecvStatus::Closed);
        return RecvResult<T>::none(RecvStatus::Timeout);
    }

    std::shared_ptr<State> s_;
};

}  // namespace qv::rt
