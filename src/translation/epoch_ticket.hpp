#pragma once
// EpochTicket: a shared reference to a cancellation counter plus the value it had when a piece of
// work began. The work is stale, and stops, as soon as the counter has moved. The spoken output's
// speech epoch is such a counter; any other owner (a private warm-up) may make its own.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

namespace qv::translation {

// The error text of every piece of spoken-output work that stopped because its ticket went stale.
inline constexpr std::string_view SPEECH_CANCELLED = "speech cancelled";

class EpochTicket {
public:
    using Counter = std::atomic<std::uint64_t>;

    EpochTicket(std::shared_ptr<const Counter> counter, std::uint64_t recorded)
        : counter_(std::move(counter)), recorded_(recorded) {}
    // A ticket on the counter's present value.
    static EpochTicket current(std::shared_ptr<const Counter> counter) {
        const std::uint64_t v = counter->load(std::memory_order_acquire);
        return EpochTicket(std::move(counter), v);
    }

    bool is_stale() const { return counter_->load(std::memory_order_acquire) != recorded_; }
    std::uint64_t recorded() const { return recorded_; }
    const std::shared_ptr<const Counter>& counter() const { return counter_; }

private:
    std::shared_ptr<const Counter> counter_;
    std::uint64_t recorded_;
};

}  // namespace qv::translation
