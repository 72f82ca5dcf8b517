#pragma once
// A one-time value passed from one side to the other: oneshot<T>() makes a sender and a receiver.
// The first send() sets the value and wakes the receiver; later sends fail. When every copy of the
// sender is gone without a send, the receiver sees Closed instead of waiting for ever. The value
// goes to the first receive that takes it; receives after that see Closed.
//
// Both handles are copyable (so they fit in a std::function); copies share one slot.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "rt/cancellation_token.hpp"
#include "rt/deadline.hpp"
#include "rt/recv_result.hpp"

namespace qv::rt {

namespace detail {

template <class T>
struct OneshotState {
    std::mutex mu;
    std::condition_variable cv;  // signalled when the value is set or the senders are gone (with mu)
    std::optional<T> value;      // guarded by mu
    bool sent = false;           // guarded by mu; a value was set (it may have been taken since)
    bool senders_gone = false;   // guarded by mu

    void close_senders() {
        std::lock_guard lock(mu);
        senders_gone = true;
        cv.notify_all();
    }
};

// Shared by all copies of one sender; the last copy to go closes the slot.
template <class T>
struct OneshotSenderLife {
    explicit OneshotSenderLife(std::shared_ptr<OneshotState<T>> s) : state(std::move(s)) {}
    OneshotSenderLife(const OneshotSenderLife&) = delete;
    OneshotSenderLife& operator=(const OneshotSenderLife&) = delete;
    ~OneshotSenderLife() { state->close_senders(); }
    std::shared_ptr<OneshotState<T>> state;
};

}  // namespace detail

template <class T>
class OneshotSender {
public:
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
        : life_(std::make_shared<detail::OneshotSenderLife<T>>(std::move(state))) {}

    // Sets the value; false when one was already set.
    bool send(T value) const {
        auto& s = *life_->state;
        std::lock_guard lock(s.mu);
        if (s.sent) return false;
        s.value.emplace(std::move(value));
        s.sent = true;
        s.cv.notify_all();
        return true;
    }

private:
    std::shared_ptr<detail::OneshotSenderLife<T>> life_;
};

template <class T>
class OneshotReceiver {
public:
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : s_(std::move(state)) {}

    // Waits for the value; nullopt when the senders went without sending (or it was taken).
    std::optional<T> wait() const {
        std::unique_lock lock(s_->mu);
        s_->cv.wait(lock, [&] { return ready_locked(); });
        return take_locked().value;
    }
    // Value, Timeout or Closed.
    RecvResult<T> wait_for(std::chrono::nanoseconds timeout) const {
        std::unique_lock lock(s_->mu);
        if (!s_->cv.wait_until(lock, deadline_after(timeout), [&] { return ready_locked(); }))
            return RecvResult<T>::none(RecvStatus::Timeout);
        return take_locked();
    }
    // Value, Closed or Cancelled.
    RecvResult<T> wait_until(const CancellationToken& token) const {
        std::weak_ptr<detail::OneshotState<T>> weak = s_;
        auto reg = token.on_cancel([weak] {
            if (auto s = weak.lock()) {
                std::lock_guard lock(s->mu);
                s->cv.notify_all();
            }
        });
        std::unique_lock lock(s_->mu);
        s_->cv.wait(lock, [&] { return ready_locked() || token.is_cancelled(); });
        if (token.is_cancelled()) return RecvResult<T>::none(RecvStatus::Cancelled);
        return take_locked();
    }
    // Never waits: Value, Empty or Closed.
    RecvResult<T> try_recv() const {
        std::lock_guard lock(s_->mu);
        if (!ready_locked()) return RecvResult<T>::none(RecvStatus::Empty);
        return take_locked();
    }

private:
    bool ready_locked() const { return s_->sent || s_->senders_gone; }
    RecvResult<T> take_locked() const {
        if (!s_->value) return RecvResult<T>::none(RecvStatus::Closed);
        RecvResult<T> r = RecvResult<T>::of(std::move(*s_->value));
        s_->value.reset();
        return r;
    }

    std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
struct Oneshot {
    OneshotSender<T> sender;
    OneshotReceiver<T> receiver;
};

template <class T>
Oneshot<T> oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return Oneshot<T>{OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace qv::rt
