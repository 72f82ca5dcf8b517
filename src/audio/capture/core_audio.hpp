#pragma once
// System audio through the process tap: CoreAudioCapture is the prepared capture (the process to
// exclude is known), CoreAudioStream the running one. The tap's thread is the single producer of a
// lock-free ring of 131,072 samples; the stream's reader is its single consumer. When a block does
// not fit whole, the rest is dropped (the newest samples, never the oldest); the 11th consecutive
// short block ends the stream once the reader has drained what is left.
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process_tap.hpp"
#include "util/expected.hpp"

namespace qv::audio::capture {

inline constexpr std::size_t TAP_RING_CAPACITY = 131'072;
inline constexpr std::uint32_t TAP_RATE = 48000;

// Single producer, single consumer; positions run modulo twice the capacity.
class SampleRing {
public:
    explicit SampleRing(std::size_t capacity) : storage_(capacity), capacity_(capacity) {}
    // Producer: stores as many as fit; returns how many.
    std::size_t push(const float* samples, std::size_t n);
    // Consumer: takes up to max; returns how many.
    std::size_t pop(float* out, std::size_t max);
    std::size_t capacity() const { return capacity_; }

private:
    std::size_t used(std::size_t write, std::size_t read) const {
        return (write + 2 * capacity_ - read) % (2 * capacity_);
    }
    std::vector<float> storage_;
    std::size_t capacity_;
    std::atomic<std::size_t> write_{0};
    std::atomic<std::size_t> read_{0};
    std::size_t cached_read_ = 0;   // producer's copy
    std::size_t cached_write_ = 0;  // consumer's copy
};

// What the producer and the consumer share.
struct TapContext {
    explicit TapContext(std::size_t capacity) : ring(capacity) {}
    SampleRing ring;
    std::mutex waker_mu;  // guards notified; the cv wakes the consumer
    std::condition_variable waker;
    bool notified = false;
    std::atomic<std::uint32_t> overflow_count{0};
    std::atomic<bool> terminate{false};
    std::atomic<std::uint32_t> sample_rate{TAP_RATE};
};

// The producer step, on the tap's thread.
void process_tap_samples(TapContext& ctx, const float* samples, std::size_t n);

using TapOpener = std::function<qv::expected<std::unique_ptr<platform::ProcessTap>, std::string>(
    std::uint32_t rate, pid_t excluded, platform::TapDataCallback on_data)>;
TapOpener pulse_tap_opener();

class CoreAudioStream {
public:
    ~CoreAudioStream();  // ends the tap before the shared context goes
    // Waits up to `wait` for samples; returns how many were taken (0: none yet, or the end).
    std::size_t next(float* out, std::size_t max, std::chrono::milliseconds wait);
    // True once the stream has ended and everything in the ring has been taken.
    bool ended() const { return ended_; }
    std::uint32_t sample_rate() const { return ctx_->sample_rate.load(std::memory_order_acquire); }
    // Wakes a reader waiting in next() (for an abort).
    void interrupt();
    const TapContext& context() const { return *ctx_; }

private:
    friend class CoreAudioCapture;
    CoreAudioStream() = default;
    std::shared_ptr<TapContext> ctx_;
    std::unique_ptr<platform::ProcessTap> tap_;
    bool ended_ = false;
    std::atomic<bool> interrupted_{false};
};

class CoreAudioCapture {
public:
    // Fails when the process to exclude is unknown (0): capture never starts without the exclusion.
    static qv::expected<CoreAudioCapture, std::string> create(TapOpener opener, pid_t own_pid,
                                                              std::size_t ring_capacity = TAP_RING_CAPACITY);
    qv::expected<std::unique_ptr<CoreAudioStream>, std::string> stream() &&;

private:
    CoreAudioCapture() = default;
    TapOpener opener_;
    pid_t pid_ = 0;
    std::size_t capacity_ = TAP_RING_CAPACITY;
};

}  // namespace qv::audio::capture
