#pragma once
// Epoch: a counter that invalidates earlier starts. A job notes current() when it starts; whoever
// starts a newer job (or stops the old one) calls advance(); the old job checks is_current() before
// it publishes anything and drops its work once it is stale. Lock-free and safe from any thread,
// so one Epoch may be a process-wide static.
#include <atomic>
#include <cstdint>

namespace qv::rt {

class Epoch {
public:
    constexpr Epoch() = default;
    Epoch(const Epoch&) = delete;
    Epoch& operator=(const Epoch&) = delete;

    std::uint64_t current() const { return value_.load(std::memory_order_acquire); }
    // Starts a new epoch and returns it; every value handed out before is stale from now on.
    std::uint64_t advance() { return value_.fetch_add(1, std::memory_order_acq_rel) + 1; }
    bool is_current(std::uint64_t v) const { return current() == v; }

private:
    std::atomic<std::uint64_t> value_{0};  // lock-free; only ever grows
};

}  // namespace qv::rt
