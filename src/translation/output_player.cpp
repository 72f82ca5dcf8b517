/*
 * Plays queued speech samples on an output device. The player thread takes the device's lock,
 * opens or reuses a stream and puts the buffer into the slot it shares with that stream. The
 * render callback then pulls samples from the buffer, resamples them and updates the counters in
 * the buffer's state, while the player thread watches that state until the samples run out or
 * something ends the playback. The callback only tries its locks and plays silence when it cannot
 * get them. Afterwards the slot is emptied, and the stream is kept only if the playback succeeded.
 */
#include "translation/output_player.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <thread>

#include "audio/audio_chunk.hpp"
#include "audio/devices/device_helpers.hpp"
#include "audio/transcription/latency.hpp"
#include "util/unicode.hpp"

namespace qv::translation {

namespace {

using Clock = std::chrono::steady_clock;

// The pause between tries for a busy device, and so about how long a cancelled player takes to
// notice while it waits its turn.
constexpr std::chrono::milliseconds LOCK_RETRY{10};
// The longest sleep between checks in play_locked. Without it a device that sends no callbacks
// would wake nobody, and neither the stall nor the time limit would be noticed.
constexpr std::chrono::milliseconds PROGRESS_WAIT{20};
constexpr std::chrono::milliseconds DRAIN_MARGIN{20};
constexpr std::chrono::milliseconds DRAIN_STEP{5};
// One step of a 16-bit sample. Values at or below it do not count as the start of audible speech.
constexpr float AUDIBLE = 1.0f / 32768.0f;

qv::unexpected<std::string> cancelled() { return qv::unexpected(std::string(SPEECH_CANCELLED)); }

// The format the player streams in for a device of format `f`: 16-bit devices get 16-bit samples,
// float and 32-bit integer devices float (the audio server converts float for the latter).
std::optional<platform::SampleFormat> stream_format(platform::SampleFormat f) {
    switch (f) {
        case platform::SampleFormat::I16:
            return platform::SampleFormat::I16;
        case platform::SampleFormat::F32:
        case platform::SampleFormat::I32:
            return platform::SampleFormat::F32;
        default:
            return std::nullopt;
    }
}

std::string format_name(const platform::StreamConfig& c) {
    return c.format_name.empty() ? std::string(platform::to_string(c.format)) : c.format_name;
}

inline std::int16_t to_i16(float v) {
    // Clamping comes first because converting a float outside the integer's range is undefined.
    // 1.5 gives 32767, -1.0 gives -32767, and 0.5 gives 16383 from 16383.5.
    return static_cast<std::int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767.0f);  // truncated toward zero
}

}  // namespace

// The buffer internals that the render callback and the player work on.
struct RenderAccess {
    // These hand out bare references and lock nothing themselves: the state may be read or changed
    // only while the mutex is held.
    static std::mutex& mutex(StreamingAudio& b) { return b.mu_; }
    static std::condition_variable& cv(StreamingAudio& b) { return b.cv_; }
    static AudioState& state(StreamingAudio& b) { return b.state_; }
};

namespace {

// Resamples by linear interpolation. `position` is the fraction between the first two queued
// samples and survives from one callback to the next, so buffers join without a jump. The caller
// must hold the buffer's mutex and have zeroed `out`.
template <class T, class Convert>
void render_frames(AudioState& st, T* out, std::size_t frames, std::uint16_t channels,
                   double step, Convert convert) {
    // Interpolation needs two samples, and one frame can use up as many as `step` rounded up. A
    // step of 0.5 needs 2 queued samples, a step of 1.5 needs 3.
    const std::size_t need = static_cast<std::size_t>(std::ceil(step)) + 1;
    for (std::size_t f = 0; f < frames; ++f) {
        const std::size_t q = st.samples.size();
        // Too few samples is an underrun only while more may come. Once the buffer is finished,
        // the short rest is played down to the last sample. A skipped frame leaves `position`
        // alone, so speech resumes where it stopped.
        if (q == 0 || (q < need && !st.finished)) {
            if (!st.finished) ++st.underrun_frames;
            continue;  // the frame stays silent
        }
        const float s0 = st.samples.front();
        // The very last sample has no neighbour and is held at its own value.
        const float s1 = q > 1 ? st.samples.at(1) : s0;
        const float value = s0 + (s1 - s0) * static_cast<float>(st.position);
        // With a step of 0.5 the first frame is the front sample and the second lies halfway to
        // the next; then `position` reaches 1.0 and the front sample is dropped.
        st.position += step;
        // A step above 1 may drop several samples for one frame. At the end of the speech the
        // queue can run out midway, hence the check for empty.
        while (st.position >= 1.0) {
            if (!st.samples.empty()) st.samples.pop_front();
            st.position -= 1.0;
        }
        ++st.frames_played;
        // Squares of the value before conversion, one per frame whatever the channel count;
        // play_locked makes the RMS from them.
        st.sum_squares += static_cast<double>(value) * value;
        // Stamped once, on two clocks: the time point goes into the stats, the microseconds into
        // the latency trace.
        if (std::abs(value) > AUDIBLE && !st.first_nonsilent_at) {
            st.first_nonsilent_at = Clock::now();
            st.first_nonsilent_us = audio::latency_now_us();
        }
        const T v = convert(value);
        // The queued speech has one channel, so the same value goes to each channel of the device.
        for (std::uint16_t c = 0; c < channels; ++c) out[f * channels + c] = v;
    }
}

}  // namespace

void render_output(OutputSlot& slot, const platform::OutputBuffer& out, std::uint32_t device_rate,
                   std::uint16_t channels) {
    // Counted before any early return: a callback that plays silence still shows that the device
    // is alive, which is what the stall check in play_locked needs.
    slot.callbacks.fetch_add(1, std::memory_order_relaxed);
    const std::size_t width = out.format == platform::SampleFormat::I16 ? 2 : 4;
    // Silence is written first, so each return below leaves valid output and render_frames can
    // simply skip frames it has no samples for.
    std::memset(out.data, 0, out.samples * width);
    // The slot's mutex stays held (it was only tried) while this buffer renders, so the reference
    // needs no count of its own on the audio thread.
    std::unique_lock held(slot.buffer_lock, std::try_to_lock);
    if (!held || !slot.buffer) return;
    StreamingAudio& buffer = *slot.buffer;
    // A cancelled utterance falls silent with the next callback, before the player thread has
    // noticed.
    if (buffer.ticket().is_stale()) return;
    std::unique_lock state_lock(RenderAccess::mutex(buffer), std::try_to_lock);
    AudioState& st = RenderAccess::state(buffer);
    // Zero channels or a zero rate would lead to a division by zero below.
    if (!state_lock || st.error || channels == 0 || device_rate == 0) return;
    const std::size_t frames = out.samples / channels;
    // In seconds: 960 frames at 48,000 Hz are 0.02. play_locked uses it to judge how long the
    // device still plays after the last sample was taken.
    st.last_callback_period = static_cast<double>(frames) / device_rate;
    // Source samples per device frame: speech at 24,000 Hz on a 48,000 Hz device gives 0.5.
    const double step = static_cast<double>(buffer.sample_rate()) / device_rate;
    if (out.format == platform::SampleFormat::I16) {
        render_frames(st, static_cast<std::int16_t*>(out.data), frames, channels, step, to_i16);
    } else {
        render_frames(st, static_cast<float*>(out.data), frames, channels, step, [](float v) { return v; });
    }
    RenderAccess::cv(buffer).notify_all();
}

void output_stream_failed(OutputSlot& slot, const std::string& error) {
    std::string text = "output stream failed: " + error;
    {
        // The error stays in the slot even when nothing is playing, so ensure_output will not
        // reuse this stream. The lock is given back before buffer_lock is taken, so the two are
        // not held together.
        std::lock_guard g(slot.error_lock);
        slot.stream_error = text;
    }
    std::lock_guard g(slot.buffer_lock);
    if (slot.buffer) slot.buffer->finish(text);
}

std::shared_ptr<std::mutex> device_lock(const std::string& name) {
    static std::mutex map_lock;
    static std::map<std::string, std::weak_ptr<std::mutex>> locks;
    std::lock_guard g(map_lock);
    // Entries hold weak pointers, so a mutex lives only as long as some player has it. Dropping
    // the dead ones here keeps the map from growing with each device name ever used.
    std::erase_if(locks, [](const auto& e) { return e.second.expired(); });
    if (auto it = locks.find(name); it != locks.end()) {
        // The last owner can let go between the clean-up and this line, as that does not need
        // map_lock. The pointer is then empty and a new mutex replaces the entry.
        if (auto l = it->second.lock()) return l;
    }
    auto l = std::make_shared<std::mutex>();
    locks[name] = l;
    return l;
}

OutputPlayer::OutputPlayer(std::shared_ptr<platform::AudioHost> host) : OutputPlayer(std::move(host), Limits{}) {}
OutputPlayer::OutputPlayer(std::shared_ptr<platform::AudioHost> host, Limits limits)
    : host_(std::move(host)), limits_(limits) {}
OutputPlayer::~OutputPlayer() = default;

// Finds the device, waits for its turn, plays, and then clears up whatever the outcome was.
qv::expected<StreamStats, std::string> OutputPlayer::play(const std::string& device_name,
                                                          const std::shared_ptr<StreamingAudio>& buffer,
                                                          const std::function<void()>& on_start,
                                                          const std::optional<std::string>& trace_id) {
    const EpochTicket& ticket = buffer->ticket();
    if (ticket.is_stale()) return cancelled();

    platform::HostDevice device;
    if (!unicode::trim_unicode(device_name).empty()) {
        auto d = audio::devices::playback_output_device(*host_, device_name);
        if (!d) return qv::unexpected(d.error());
        device = std::move(*d);
    } else {
        auto d = host_->default_output();
        if (!d) return qv::unexpected(std::string("no default output device"));
        device = std::move(*d);
    }

    // One utterance at a time per device; a cancelled player never hangs behind another.
    auto lock = device_lock(device.name);
    for (;;) {
        if (ticket.is_stale()) return cancelled();
        if (lock->try_lock()) break;
        std::this_thread::sleep_for(LOCK_RETRY);
    }
    // The result is kept rather than returned at once, because the lock and the slot have to be
    // released on failure as well.
    auto result = play_locked(device, buffer, on_start, trace_id);
    lock->unlock();
    // There may be no stream at all, for instance when opening it failed.
    if (output_) {
        {
            // Without this the open stream would hold on to the finished buffer until the next
            // utterance.
            std::lock_guard g(output_->slot->buffer_lock);
            output_->slot->buffer.reset();
        }
        // Cancellation is a failure here too, so it also closes the stream.
        if (!result) output_.reset();  // the next utterance opens a fresh stream
    }
    return result;
}

qv::expected<void, std::string> OutputPlayer::ensure_output(const platform::HostDevice& device) {
    const platform::StreamConfig& cfg = device.config;
    auto format = stream_format(cfg.format);
    // An open stream is reused only if name, rate, channels and sample format all match and no
    // error was recorded for it.
    if (output_ && output_->device_name == device.name && output_->sample_rate == cfg.sample_rate &&
        output_->channels == cfg.channels && format && output_->format == *format && !output_->slot->error())
        return {};
    // The old stream is closed before the new one is opened, so after a failure below the player
    // has none.
    output_.reset();
    if (!format) return qv::unexpected("unsupported output sample format: " + format_name(cfg));

    // Each stream gets a slot of its own, and its callbacks share ownership of it. A late callback
    // of the old stream thus cannot touch the new one's buffer or error.
    auto slot = std::make_shared<OutputSlot>();
    platform::StreamConfig stream_cfg = cfg;
    stream_cfg.format = *format;
    const std::uint32_t rate = cfg.sample_rate;
    const std::uint16_t channels = cfg.channels;
    auto stream = host_->open_output(
        device, stream_cfg, platform::OutputOptions{limits_.stream_latency, true},
        [slot, rate, channels](const platform::OutputBuffer& b) { render_output(*slot, b, rate, channels); },
        [slot](const std::string& e) { output_stream_failed(*slot, e); });
    if (!stream) return qv::unexpected(stream.error());
    // The stream runs before any buffer is in its slot; until play_locked puts one there, the
    // callbacks play silence.
    if (auto r = (*stream)->play(); !r) return qv::unexpected(r.error());
    output_ = OpenOutput{device.name, rate, channels, *format, slot, std::move(*stream)};
    ++opened_;
    return {};
}

// Runs with the device's lock held. Cancellation is checked again after each step that may take
// time.
qv::expected<StreamStats, std::string> OutputPlayer::play_locked(const platform::HostDevice& device,
                                                                 const std::shared_ptr<StreamingAudio>& buffer,
                                                                 const std::function<void()>& on_start,
                                                                 const std::optional<std::string>& trace_id) {
    const EpochTicket& ticket = buffer->ticket();
    if (ticket.is_stale()) return cancelled();
    if (auto r = ensure_output(device); !r) return qv::unexpected(r.error());

    // Opening a stream can be slow; an utterance cancelled meanwhile must not be announced through
    // `on_start`.
    if (ticket.is_stale()) return cancelled();
    if (on_start) on_start();

    if (ticket.is_stale()) return cancelled();
    OutputSlot& slot = *output_->slot;
    {
        std::lock_guard g(slot.buffer_lock);
        slot.buffer = buffer;
    }
    const auto start = Clock::now();
    auto last_progress = start;
    // A reused stream brings a count from earlier utterances, so only changes from this value on
    // are taken as progress.
    std::uint64_t last_count = slot.callbacks.load();

    std::unique_lock lock(RenderAccess::mutex(*buffer));
    AudioState& st = RenderAccess::state(*buffer);
    bool marked = false;
    for (;;) {
        if (trace_id && !marked && st.first_nonsilent_us) {
            audio::transcription::mark_at(*trace_id, "playback_first_nonzero", *st.first_nonsilent_us);
            marked = true;
        }
        if (ticket.is_stale()) return cancelled();
        // Takes error_lock while the buffer's mutex is held. That cannot deadlock with
        // output_stream_failed, which gives up error_lock before it takes another lock.
        if (auto e = slot.error()) return qv::unexpected(*e);
        const auto now = Clock::now();
        const std::uint64_t count = slot.callbacks.load();
        if (count != last_count) {
            last_count = count;
            last_progress = now;
        } else if (now - last_progress > limits_.callbacks_stall) {
            return qv::unexpected(std::string("output device stopped delivering callbacks"));
        }
        if (st.error) return qv::unexpected(*st.error);
        if (st.finished && st.samples.empty()) {
            // Let the device play out what it already holds.
            const auto period = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(st.last_callback_period));
            // The callback needs this mutex to render, and sleeping with it held would keep it
            // out.
            lock.unlock();
            // With a callback period of 20 ms the wait is 40 ms, slept in steps of at most 5 ms so
            // that a cancellation still gets through.
            const auto deadline = Clock::now() + period + DRAIN_MARGIN;
            for (auto t = Clock::now(); t < deadline; t = Clock::now()) {
                if (ticket.is_stale()) return cancelled();
                std::this_thread::sleep_for(std::min<Clock::duration>(DRAIN_STEP, deadline - t));
            }
            lock.lock();
            // Also keeps the RMS below from dividing by zero.
            if (st.frames_played == 0) return qv::unexpected(std::string("TTS returned no audio frames"));
            StreamStats stats;
            stats.device = device.name;
            stats.frames_played = st.frames_played;
            stats.rms = static_cast<float>(std::sqrt(st.sum_squares / static_cast<double>(st.frames_played)));
            stats.first_nonsilent_at = st.first_nonsilent_at;
            stats.underrun_frames = st.underrun_frames;
            return stats;
        }
        // Comes after the check for the end, so an utterance that has just finished is reported as
        // played even if the limit has passed.
        if (now - start > limits_.playback) return qv::unexpected(std::string("streamed playback timed out"));
        // Waiting gives up the mutex, which is the callback's chance to lock the state and render.
        RenderAccess::cv(*buffer).wait_for(lock, PROGRESS_WAIT);
    }
}

}  // namespace qv::translation
