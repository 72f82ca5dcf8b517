#pragma once
// A CancellationToken is a cheap, copyable handle to one shared "stop" flag. cancel() sets it once
// and for all, wakes every wait_for() and runs each registered callback exactly once, on the thread
// that cancelled, outside the token's lock. A callback registered on a cancelled token runs
// immediately on the registering thread. Dropping (or reset()) a CancelRegistration unregisters its
// callback; if that callback is running on another thread at the time, the drop waits for it to
// return, so a callback never outlives its registration. A child token is cancelled with its parent
// (never the other way round).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace qv::rt {

namespace detail {
struct CancelState;
}

// Keeps an on-cancel callback registered; move-only.
class CancelRegistration {
public:
    CancelRegistration() = default;
    CancelRegistration(std::shared_ptr<detail::CancelState> state, std::uint64_t id);
    CancelRegistration(CancelRegistration&& other) noexcept;
    CancelRegistration& operator=(CancelRegistration&& other) noexcept;
    CancelRegistration(const CancelRegistration&) = delete;
    CancelRegistration& operator=(const CancelRegistration&) = delete;
    ~CancelRegistration();

    // Unregisters now; after it returns the callback is neither running nor going to run.
    void reset();

private:
    std::weak_ptr<detail::CancelState> state_;
    std::uint64_t id_ = 0;
};

class CancellationToken {
public:
    CancellationToken();

    void cancel() const;
    bool is_cancelled() const;

    // Waits up to `timeout`; true when the token is cancelled.
    bool wait_for(std::chrono::nanoseconds timeout) const;
    // Waits until cancelled.
    void wait() const;

    // Runs `fn` once when the token is cancelled (now, if it already is).
    [[nodiscard]] CancelRegistration on_cancel(std::function<void()> fn) const;

    // A new token that is cancelled when this one is; cancelling the child leaves this one alone.
    CancellationToken child() const;

    bool operator==(const CancellationToken& other) const { return state_ == other.state_; }

private:
    std::shared_ptr<detail::CancelState> state_;
};

}  // namespace qv::rt
