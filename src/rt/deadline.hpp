#pragma once
// Turns a timeout into a steady-clock deadline without overflowing: a timeout too long to add to
// the clock (nanoseconds::max() as "no limit") waits until the end of the clock's range.
#include <chrono>

namespace qv::rt {

inline std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
    using Clock = std::chrono::steady_clock;
    auto now = Clock::now();
    auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now);
    if (timeout >= room) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

}  // namespace qv::rt
