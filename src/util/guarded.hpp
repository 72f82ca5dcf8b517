#pragma once
// A value kept with the lock that guards it, for state that threads read and replace whole: a reader
// gets a copy, a writer replaces the value or changes it in place, each under the lock.
#include <mutex>
#include <utility>

namespace qv {

template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    // Hands the value over and leaves a default one in its place.
    T take() {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, T{});
    }
    // Runs `change` on the value under the lock; it must not reach this value again.
    template <class Change>
    void update(Change change) {
        std::lock_guard lock(mutex_);
        change(value_);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace qv
