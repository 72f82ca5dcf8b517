/*
 * Carries captured voice blocks from the capture callbacks to the playback callbacks. feed()
 * checks that the route is live, then pushes a block through the resampler of PcmBuffer into the
 * ring of the matching route, and render_route() drains that ring into the device buffer. Both
 * sides test the routing flag, the session generation and the route id in Shared before and after
 * taking a lock, so a change made in between stops the audio. Where both locks are needed,
 * routes_lock is taken before buffer_lock.
 */
#include "translation/original_audio_buffers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qv::translation::original_audio {

namespace {

constexpr std::chrono::microseconds ROUTE_PERIOD{10'000};

// The finite test comes first because std::clamp passes NaN through; an infinity also becomes 0
// rather than a full-scale click.
float safe(float v) { return std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f; }

// Clamping is done in double, which holds the limits of all the integer formats used here exactly.
// A float would round 2147483647 up to 2147483648, and casting that to int32 is undefined.
template <class T>
T saturate(double v) {
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
    return static_cast<T>(std::clamp(v, lo, hi));
}

template <class T>
void fill(void* data, std::size_t n, T value) {
    std::fill_n(static_cast<T*>(data), n, value);
}

// Unsigned formats rest at mid-scale, so zeros there would be a full negative deflection instead
// of silence.
void fill_silence(const platform::OutputBuffer& out) {
    switch (out.format) {
        case platform::SampleFormat::U16:
            fill<std::uint16_t>(out.data, out.samples, SILENCE_U16);
            return;
        case platform::SampleFormat::U32:
            fill<std::uint32_t>(out.data, out.samples, SILENCE_U32);
            return;
        case platform::SampleFormat::I16:
            fill<std::int16_t>(out.data, out.samples, 0);
            return;
        case platform::SampleFormat::I32:
            fill<std::int32_t>(out.data, out.samples, 0);
            return;
        default:
            fill<float>(out.data, out.samples, 0.0f);
            return;
    }
}

// Writes only as many frames as the ring holds and leaves the rest untouched, so the caller must
// have filled the buffer with silence. With 480 frames wanted and 300 samples buffered, the last
// 180 frames stay silent.
template <class T, class Convert>
void write_frames(PcmBuffer& buffer, T* out, std::size_t frames, std::uint16_t channels, Convert convert) {
    float x = 0;
    // The frame bound is tested before pop(), so a full output buffer doesn't cost a buffered
    // sample.
    for (std::size_t f = 0; f < frames && buffer.pop(x); ++f) {
        const T v = convert(x);
        for (std::uint16_t c = 0; c < channels; ++c) out[f * channels + c] = v;
    }
}

bool supported(platform::SampleFormat f) {
    switch (f) {
        case platform::SampleFormat::I16:
        case platform::SampleFormat::I32:
        case platform::SampleFormat::U16:
        case platform::SampleFormat::U32:
        case platform::SampleFormat::F32:
            return true;
        default:
            return false;
    }
}

}  // namespace

// A fifth of a second of output, 9600 samples at 48000 Hz; the minimum of 1 keeps the ring usable
// at rates below 5.
PcmBuffer::PcmBuffer(std::uint32_t output_rate)
    : ring_(std::max<std::size_t>(output_rate / 5, 1)),
      max_len_(std::max<std::size_t>(output_rate / 5, 1)),
      output_rate_(output_rate) {}

void PcmBuffer::reset() {
    ring_.clear();
    has_last_ = false;
    phase_ = 0;
    // No accepted block has rate 0, so the next push() takes the restart path.
    input_rate_ = 0;
}

void PcmBuffer::write(float v) {
    if (ring_.size() >= max_len_) ring_.pop_front();
    ring_.push_back(safe(v));
}

bool PcmBuffer::pop(float& out) {
    if (ring_.empty()) return false;
    out = ring_.front();
    ring_.pop_front();
    return true;
}

// Linear interpolation between neighbouring input samples. last_ and phase_ survive from one call
// to the next, so consecutive blocks at one rate join without a gap.
void PcmBuffer::push(std::span<const float> samples, std::uint32_t rate) {
    if (samples.empty() || rate == 0) return;
    const std::size_t keep = std::max<std::size_t>(rate / 5, 1);
    if (samples.size() > keep || rate != input_rate_) {
        // Old ring content goes together with the interpolation state, otherwise the first new
        // sample would be blended with one from before the jump.
        ring_.clear();
        has_last_ = false;
        phase_ = 0;
        if (samples.size() > keep) samples = samples.last(keep);
    }
    input_rate_ = rate;
    if (rate == output_rate_) {
        for (float s : samples) write(s);
        return;
    }
    // Input samples advanced per output sample. From 24000 to 48000 Hz the step is 0.5, so inputs
    // 0 then 1 write 0 and 0.5; from 96000 Hz it is 2, so every second input interval writes
    // nothing.
    const double step = static_cast<double>(rate) / output_rate_;
    for (float raw : samples) {
        const float s = safe(raw);
        if (has_last_) {
            while (phase_ < 1.0) {
                write(last_ + (s - last_) * static_cast<float>(phase_));
                phase_ += step;
            }
            // Moves the position into the next input interval; what exceeds 1 carries over, which
            // keeps the long-run rate right.
            phase_ -= 1.0;
        }
        last_ = s;
        has_last_ = true;
    }
}

float sample_f32(float x) { return x; }
std::int16_t sample_i16(float x) { return saturate<std::int16_t>(std::trunc(x * 32767.0f)); }
std::int32_t sample_i32(float x) { return saturate<std::int32_t>(std::trunc(static_cast<double>(x) * 2147483647.0)); }
// Maps -1 to 0 and 1 to 65535; 0 gives 32767.5, which rounds to 32768 and so matches SILENCE_U16.
std::uint16_t sample_u16(float x) {
    return saturate<std::uint16_t>(std::round((static_cast<double>(x) + 1.0) * 32767.5));
}
std::uint32_t sample_u32(float x) {
    return saturate<std::uint32_t>(std::round((static_cast<double>(x) + 1.0) * 2147483647.5));
}

// The message is stored before the flag is released, so a reader that sees failed() also sees a
// message stored here. When the lock was busy, message() may still be empty although failed() is
// true.
void Failure::set(std::string_view message) {
    std::unique_lock lock(message_lock_, std::try_to_lock);
    if (lock && !message_) message_ = std::string(message);
    failed_.store(true, std::memory_order_release);
}

std::optional<std::string> Failure::message() {
    std::lock_guard lock(message_lock_);
    return message_;
}

Shared& shared() {
    static Shared* s = new Shared();  // lives as long as the audio threads that read it
    return *s;
}

// The flag drops before the rings are emptied. feed() holds routes_lock through its push, so a
// block already under way lands before the reset, and a later one finds routing off.
void Shared::silence() {
    routing.store(false, std::memory_order_seq_cst);
    std::lock_guard lock(routes_lock);
    if (!routes) return;
    for (const auto& route : {routes->outgoing, routes->listening}) {
        if (!route) continue;
        std::lock_guard b(route->buffer_lock);
        route->buffer.reset();
    }
}

// Runs on capture threads, so a contended lock drops the block instead of waiting.
void feed(std::uint64_t generation, bool from_system, std::span<const float> samples, std::uint32_t rate,
          bool isolated) {
    Shared& sh = shared();
    if (!sh.routing.load(std::memory_order_acquire) || sh.generation.load(std::memory_order_acquire) != generation)
        return;
    std::unique_lock routes(sh.routes_lock, std::try_to_lock);
    if (!routes || !sh.routes) return;
    // System capture that includes this program's own playback would feed the listening output
    // back into itself. One such block stops routing in both directions.
    if (from_system && !isolated) {
        sh.routing.store(false, std::memory_order_seq_cst);
        if (sh.routes->listening) sh.routes->listening->failure->set(NOT_ISOLATED_TEXT);
        return;
    }
    Route* route = from_system ? sh.routes->listening.get() : sh.routes->outgoing.get();
    if (!route) return;
    auto live = [&] {
        return sh.routing.load(std::memory_order_acquire) &&
               sh.generation.load(std::memory_order_acquire) == generation &&
               sh.route_id.load(std::memory_order_acquire) == route->id;
    };
    if (!live()) return;
    std::unique_lock buffer(route->buffer_lock, std::try_to_lock);
    // Repeated under the lock, since the route may have been stopped or replaced after the first
    // test.
    if (!buffer || !live()) return;
    route->buffer.push(samples, rate);
}

void render_route(Route& route, const platform::OutputBuffer& out, std::uint16_t channels) {
    // Comes first so that each early return below, and any frames the ring can't fill, leave valid
    // silence in the device buffer.
    fill_silence(out);
    Shared& sh = shared();
    // Taken once at entry, so live() turns false if the session changes while this callback runs.
    const std::uint64_t generation = sh.generation.load(std::memory_order_acquire);
    auto live = [&] {
        return channels != 0 && !route.failure->failed() && sh.routing.load(std::memory_order_acquire) &&
               sh.generation.load(std::memory_order_acquire) == generation &&
               sh.route_id.load(std::memory_order_acquire) == route.id;
    };
    if (!live()) return;
    {
        std::unique_lock lock(route.buffer_lock, std::try_to_lock);
        if (!lock) return;
        // Samples are counted across channels: 960 in stereo are 480 frames. live() has already
        // ruled out zero channels.
        const std::size_t frames = out.samples / channels;
        switch (out.format) {
            case platform::SampleFormat::I16:
                write_frames(route.buffer, static_cast<std::int16_t*>(out.data), frames, channels, sample_i16);
                break;
            case platform::SampleFormat::I32:
                write_frames(route.buffer, static_cast<std::int32_t*>(out.data), frames, channels, sample_i32);
                break;
            case platform::SampleFormat::U16:
                write_frames(route.buffer, static_cast<std::uint16_t*>(out.data), frames, channels, sample_u16);
                break;
            case platform::SampleFormat::U32:
                write_frames(route.buffer, static_cast<std::uint32_t*>(out.data), frames, channels, sample_u32);
                break;
            default:
                write_frames(route.buffer, static_cast<float*>(out.data), frames, channels, sample_f32);
                break;
        }
    }
    // A silence, a session change or a commit meanwhile: none of the old audio may leak.
    if (!live()) fill_silence(out);
}

// The new stream's callback renders silence until route_id equals this id, so a pair can be opened
// while another one is playing.
qv::expected<OpenedRoute, std::string> open_route(platform::AudioHost& host, const platform::HostDevice& device,
                                                  std::uint64_t id, std::shared_ptr<Failure> failure) {
    const platform::StreamConfig& cfg = device.config;
    if (cfg.channels == 0 || cfg.sample_rate == 0)
        return qv::unexpected(std::string("Original audio output has an invalid format"));
    auto route = std::make_shared<Route>(failure, id, cfg.sample_rate);
    if (!supported(cfg.format)) {
        const std::string name = cfg.format_name.empty() ? std::string(platform::to_string(cfg.format)) : cfg.format_name;
        return qv::unexpected("Original audio output format " + name + " is unsupported");
    }
    const std::uint16_t channels = cfg.channels;
    auto stream = host.open_output(
        device, cfg, platform::OutputOptions{ROUTE_PERIOD, true},
        [route, channels](const platform::OutputBuffer& b) { render_route(*route, b, channels); },
        [id, failure](const std::string& error) {
            Shared& sh = shared();
            // Only the committed route may stop routing; an error on a stream that is merely
            // prepared marks its own failure and leaves the playing pair alone.
            if (sh.route_id.load(std::memory_order_acquire) == id) sh.routing.store(false, std::memory_order_seq_cst);
            failure->set("Original audio output failed: " + error);
        });
    if (!stream) return qv::unexpected(stream.error());
    return OpenedRoute{std::move(*stream), route};
}

}  // namespace qv::translation::original_audio
