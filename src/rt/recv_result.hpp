#pragma once
// The outcome of a receive that can end without a value: the value, nothing there yet (try_recv),
// the time ran out, the sending side is closed and drained, or the caller's token was cancelled.
#include <optional>
#include <utility>

namespace qv::rt {

enum class RecvStatus { Value, Empty, Timeout, Closed, Cancelled };

template <class T>
struct RecvResult {
    RecvStatus status = RecvStatus::Empty;
    std::optional<T> value;  // set exactly when status == Value

    static RecvResult of(T v) { return RecvResult{RecvStatus::Value, std::optional<T>(std::move(v))}; }
    static RecvResult none(RecvStatus s) { return RecvResult{s, std::nullopt}; }

    explicit operator bool() const { return status == RecvStatus::Value; }
    T& operator*() { return *value; }
    const T& operator*() const { return *value; }
    T* operator->() { return &*value; }
    const T* operator->() const { return &*value; }
};

}  // namespace qv::rt
