#include "rt/cancellation_token.hpp"

#include <exception>

#include "rt/deadline.hpp"
#include "rt/log_target.hpp"
#include "util/log.hpp"

namespace qv::rt {

namespace detail {

struct CancelState {
    std::mutex mu;
    std::condition_variable cv;  // signalled on cancel and whenever a callback finishes
    bool cancelled = false;      // guarded by mu
    std::uint64_t next_id = 1;   // guarded by mu
    std::map<std::uint64_t, std::function<void()>> callbacks;  // guarded by mu; not yet run
    std::uint64_t running_id = 0;    // guarded by mu; the callback being run by cancel(), 0 if none
    std::thread::id running_thread;  // guarded by mu; the thread running it
    CancelRegistration parent_link;  // keeps a child registered on its parent; set once at creation
};

namespace {

void run_callback(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        qv::log::error(LOG_TARGET, "cancel callback failed: {}", e.what());
    } catch (...) {
        qv::log::error(LOG_TARGET, "cancel callback failed with an unknown exception");
    }
}

void cancel_state(CancelState& s) {
    std::unique_lock lock(s.mu);
    if (s.cancelled) return;
    s.cancelled = true;
    s.cv.notify_all();
    while (!s.callbacks.empty()) {
        auto it = s.callbacks.begin();
        auto fn = std::move(it->second);
        s.running_id = it->first;
        s.running_thread = std::this_thread::get_id();
        s.callbacks.erase(it);
        lock.unlock();
        run_callback(fn);
        lock.lock();
        s.running_id = 0;
        s.cv.notify_all();
    }
}

}  // namespace
}  // namespace detail

CancelRegistration::CancelRegistration(std::shared_ptr<detail::CancelState> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
    other.id_ = 0;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
    if (id_ == 0) return;
    auto id = id_;
    id_ = 0;
    auto state = state_.lock();
    state_.reset();
    if (!state) return;
    std::unique_lock lock(state->mu);
    if (state->callbacks.erase(id) > 0) return;
    // Running right now on another thread: wait so the callback never outlives its registration.
    if (state->running_thread != std::this_thread::get_id()) {
        state->cv.wait(lock, [&] { return state->running_id != id; });
    }
}

CancellationToken::CancellationToken() : state_(std::make_shared<detail::CancelState>()) {}

void CancellationToken::cancel() const { detail::cancel_state(*state_); }

bool CancellationToken::is_cancelled() const {
    std::lock_guard lock(state_->mu);
    return state_->cancelled;
}

bool CancellationToken::wait_for(std::chrono::nanoseconds timeout) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_until(lock, deadline_after(timeout), [&] { return state_->cancelled; });
}

void CancellationToken::wait() const {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->cancelled; });
}

CancelRegistration CancellationToken::on_cancel(std::function<void()> fn) const {
    {
        std::lock_guard lock(state_->mu);
        if (!state_->cancelled) {
            auto id = state_->next_id++;
            state_->callbacks.emplace(id, std::move(fn));
            return CancelRegistration(state_, id);
        }
    }
    detail::run_callback(fn);
    return CancelRegistration();
}

CancellationToken CancellationToken::child() const {
    CancellationToken child;
    std::weak_ptr<detail::CancelState> weak = child.state_;
    auto link = on_cancel([weak] {
        if (auto s = weak.lock()) detail::cancel_state(*s);
    });
    // Stored after registration: if the parent was already cancelled the child is cancelled by now.
    std::lock_guard lock(child.state_->mu);
    child.state_->parent_link = std::move(link);
    return child;
}

}  // namespace qv::rt
