/*
 * Moves system audio from the tap's thread to one reader through a lock-free ring. The tap's
 * callback fills the ring, counts short blocks and wakes the reader; next() drains the ring and
 * waits on the condition variable when it is empty. Both sides share a TapContext, which the
 * callback holds by raw pointer, so the tap has to stop before the context is freed. A capture is
 * prepared by create() and used up by stream(), which opens the tap.
 */
#include "audio/capture/core_audio.hpp"

#include <algorithm>
#include <cstring>

#include "util/log.hpp"

namespace qv::audio::capture {

namespace {
constexpr std::string_view TARGET = "app_lib::audio::capture::core_audio";
constexpr std::uint32_t OVERFLOW_LIMIT = 10;
}  // namespace

// With positions modulo twice the capacity, a full ring differs from an empty one. For capacity 4,
// write 7 and read 5, two slots are free: one sample goes to slot 3, the next wraps to slot 0, and
// write becomes 1, which used() counts as 4.
std::size_t SampleRing::push(const float* samples, std::size_t n) {
    const std::size_t write = write_.load(std::memory_order_relaxed);
    // Pairs with the release store in pop(), so a slot is overwritten only after the reader has
    // copied it out.
    cached_read_ = read_.load(std::memory_order_acquire);
    const std::size_t free = capacity_ - used(write, cached_read_);
    const std::size_t count = std::min(free, n);
    const std::size_t at = write % capacity_;
    const std::size_t first = std::min(count, capacity_ - at);
    std::memcpy(storage_.data() + at, samples, first * sizeof(float));
    std::memcpy(storage_.data(), samples + first, (count - first) * sizeof(float));
    write_.store((write + count) % (2 * capacity_), std::memory_order_release);
    return count;
}

std::size_t SampleRing::pop(float* out, std::size_t max) {
    const std::size_t read = read_.load(std::memory_order_relaxed);
    // The shared write position is loaded again only when the cached one is used up, so a call may
    // return less than the ring holds; later calls bring the rest.
    if (cached_write_ == read) cached_write_ = write_.load(std::memory_order_acquire);
    const std::size_t count = std::min(max, used(cached_write_, read));
    const std::size_t at = read % capacity_;
    const std::size_t first = std::min(count, capacity_ - at);
    std::memcpy(out, storage_.data() + at, first * sizeof(float));
    std::memcpy(out + first, storage_.data(), (count - first) * sizeof(float));
    read_.store((read + count) % (2 * capacity_), std::memory_order_release);
    return count;
}

void process_tap_samples(TapContext& ctx, const float* samples, std::size_t n) {
    const std::size_t stored = ctx.ring.push(samples, n);
    if (stored < n) {
        // fetch_add returns the count before the increase: ten short blocks in a row see 0 to 9,
        // and the next sees 10.
        if (ctx.overflow_count.fetch_add(1) >= OVERFLOW_LIMIT) {
            ctx.terminate = true;
            return;
        }
    } else {
        ctx.overflow_count = 0;
    }
    if (stored == 0) return;
    std::lock_guard g(ctx.waker_mu);
    if (ctx.notified) return;
    ctx.notified = true;
    ctx.waker.notify_one();
}

TapOpener pulse_tap_opener() {
    return [](std::uint32_t rate, pid_t excluded, platform::TapDataCallback cb) {
        return platform::open_process_tap(rate, excluded, std::move(cb));
    };
}

CoreAudioStream::~CoreAudioStream() {
    qv::log::info(TARGET, "CoreAudioStream dropped, signaling termination");
    if (ctx_) ctx_->terminate = true;
    tap_.reset();  // the tap's thread has stopped before the context can go
}

void CoreAudioStream::interrupt() {
    // Never reset: from here on next() still returns stored samples but no longer waits on an
    // empty ring.
    interrupted_ = true;
    // Without the mutex the wake-up could fall between the reader's check of the condition and its
    // sleep, and be lost.
    std::lock_guard g(ctx_->waker_mu);
    ctx_->notified = true;
    ctx_->waker.notify_all();
}

std::size_t CoreAudioStream::next(float* out, std::size_t max, std::chrono::milliseconds wait) {
    if (ended_) return 0;
    if (std::size_t n = ctx_->ring.pop(out, max)) return n;
    if (ctx_->terminate) {
        qv::log::warn(TARGET, "Stream terminating due to buffer pressure");
        // The tap may have stored samples between the pop above and the load of terminate, so the
        // ring is tried once more before the end is declared.
        std::size_t n = ctx_->ring.pop(out, max);
        if (n == 0) ended_ = true;
        return n;
    }
    {
        std::unique_lock l(ctx_->waker_mu);
        ctx_->notified = false;
        ctx_->waker.wait_for(l, wait,
                             [&] { return ctx_->notified || ctx_->terminate.load() || interrupted_.load(); });
    }
    return ctx_->ring.pop(out, max);
}

qv::expected<CoreAudioCapture, std::string> CoreAudioCapture::create(TapOpener opener, pid_t own_pid,
                                                                     std::size_t ring_capacity) {
    qv::log::info(TARGET, "🎙️ CoreAudio: Starting Core Audio capture initialization...");
    if (own_pid <= 0)
        return qv::unexpected(
            std::string("Quorvantelix audio process is unavailable; cannot safely exclude playback"));
    qv::log::info(TARGET,
                  "🎙️ CoreAudio: Creating global mono tap excluding own audio process {} (PID {})",
                  own_pid, own_pid);
    CoreAudioCapture c;
    c.opener_ = std::move(opener);
    c.pid_ = own_pid;
    c.capacity_ = ring_capacity;
    qv::log::info(TARGET, "✅ CoreAudio: Core Audio capture initialized successfully!");
    return c;
}

qv::expected<std::unique_ptr<CoreAudioStream>, std::string> CoreAudioCapture::stream() && {
    qv::log::info(TARGET, "🎙️ CoreAudio: Creating CoreAudioStream...");
    std::unique_ptr<CoreAudioStream> s(new CoreAudioStream());
    s->ctx_ = std::make_shared<TapContext>(capacity_);
    s->ctx_->sample_rate.store(TAP_RATE);
    qv::log::info(TARGET, "✅ CoreAudio: Initial sample rate: {} Hz", TAP_RATE);
    // The context has to exist before this call, because the callback may run as soon as the tap
    // is open.
    auto tap = opener_(TAP_RATE, pid_, [ctx = s->ctx_.get()](const float* p, std::size_t n) {
        process_tap_samples(*ctx, p, n);
    });
    if (!tap) {
        qv::log::error(TARGET, "❌ CoreAudio: Failed to create process tap: {}", tap.error());
        return qv::unexpected("Failed to create process tap: " + tap.error());
    }
    s->tap_ = std::move(*tap);
    qv::log::info(TARGET, "✅ CoreAudio: CoreAudioStream created successfully!");
    return s;
}

}  // namespace qv::audio::capture
