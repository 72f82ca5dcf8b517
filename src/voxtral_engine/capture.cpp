/*
 * Hands captured audio to the streaming loop through a bounded channel and prepares it there. A
 * CaptureSelection owns the sending end: feed reserves the chunk's length in pending_samples_,
 * queues the chunk and bumps the Wake the loop sleeps on, and any refusal sets the stopped flag.
 * The process-wide slot is read and replaced under its own mutex, and callers work on their own
 * shared_ptr. The remaining functions detect breaks in the audio, resample it to 16 kHz PCM and
 * encode bytes as Base64.
 */
#include "voxtral_engine/capture.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qv::voxtral_engine {

namespace {

constexpr double GAP_SECONDS = 0.75;

std::mutex& selection_mutex() {
    static std::mutex mu;
    return mu;
}
std::shared_ptr<CaptureSelection>& selection_slot() {
    static std::shared_ptr<CaptureSelection> slot = std::make_shared<CaptureSelection>("", 480, false);
    return slot;
}

// Length of the chunk at 16 kHz, rounded down: 480 samples at 48000 Hz give 480 * 16000 / 48000 =
// 160. The product saturates instead of wrapping, so a huge chunk cannot look small to the limit
// in feed.
std::uint64_t samples_at_16k(const audio::AudioChunk& chunk) {
    const std::uint64_t n = chunk.samples.size();
    const std::uint64_t rate = chunk.sample_rate == 0 ? 1 : chunk.sample_rate;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t scaled = n > max / 16000 ? max : n * 16000;
    return scaled / rate;
}

audio::AudioChunk marker_chunk(audio::DeviceType source, std::uint64_t chunk_id) {
    audio::AudioChunk c;
    c.sample_rate = 16000;
    c.chunk_id = chunk_id;
    c.device_type = source;
    return c;
}

}  // namespace

CaptureSelection::CaptureSelection(const std::string& engine, std::uint32_t delay_ms, bool listen_mode)
    : enabled_(engine == STREAMING_ENGINE), delay_ms_(enabled_ ? delay_ms : 480), listen_mode_(listen_mode) {
    if (!enabled_) return;
    auto channel = qv::rt::Channel<StreamInput>::bounded(CAPTURE_CAPACITY);
    sender_ = channel;
    receiver_ = CaptureReceiver{channel, wake_};
}

CaptureSelection::~CaptureSelection() {
    if (!sender_) return;
    // Close before notify, so that a loop woken by the bump finds the channel already closed.
    sender_->close();
    wake_->notify();
}

bool CaptureSelection::try_queue(StreamInput item) {
    auto sent = sender_->try_send(std::move(item));
    if (sent.status != qv::rt::SendStatus::Sent) return false;
    // The bump follows the queueing; the other way round, the loop could wake, find nothing and go
    // back to sleep on the new generation.
    wake_->notify();
    return true;
}

void CaptureSelection::feed(audio::AudioChunk chunk, bool utterance_end, bool in_speech) {
    if (stopped() || !sender_) return;
    const std::uint64_t add = samples_at_16k(chunk);
    std::uint64_t current = pending_samples_.load();
    for (;;) {
        const bool wraps = current > std::numeric_limits<std::uint64_t>::max() - add;
        // The limit itself is allowed: with 479,900 samples pending, a chunk of 100 passes and one
        // of 101 stops the selection. The wrap test comes first because the sum would otherwise
        // overflow.
        if (wraps || current + add > MAX_PENDING_SAMPLES) {
            set_stopped();
            return;
        }
        // A failed exchange loads the present count into current, so the next turn checks the
        // limit against what other threads have added or taken away.
        if (pending_samples_.compare_exchange_weak(current, current + add)) break;
    }
    if (!try_queue(StreamInput{std::move(chunk), add, utterance_end, in_speech})) {
        // The item was not queued, so its reservation is taken back.
        pending_samples_.fetch_sub(add);
        set_stopped();
    }
}

void CaptureSelection::finish() {
    if (!sender_) return;
    // The loop knows this marker by its chunk id. Its sample count of 0 leaves pending_samples_ as
    // it is.
    StreamInput marker{marker_chunk(audio::DeviceType::Microphone, FINISH_CHUNK_ID), 0, true, false};
    if (!try_queue(std::move(marker))) set_stopped();
}

std::optional<CaptureReceiver> CaptureSelection::take_receiver() {
    std::lock_guard lock(receiver_mu_);
    return std::exchange(receiver_, std::nullopt);
}

std::shared_ptr<CaptureSelection> configure_capture(const std::string& engine, std::uint32_t delay_ms,
                                                    bool listen_mode) {
    auto made = std::make_shared<CaptureSelection>(engine, delay_ms, listen_mode);
    std::shared_ptr<CaptureSelection> previous;
    {
        std::lock_guard lock(selection_mutex());
        previous = std::exchange(selection_slot(), made);
    }
    return made;  // the previous selection is released outside the lock
}

std::shared_ptr<CaptureSelection> capture_selection() {
    std::lock_guard lock(selection_mutex());
    return selection_slot();
}

void pause_capture() {
    // The local shared_ptr keeps the selection alive if configure_capture replaces it meanwhile.
    auto selection = capture_selection();
    if (!selection->enabled()) return;
    for (auto source : {audio::DeviceType::Microphone, audio::DeviceType::System})
        selection->feed(marker_chunk(source, 0), true, false);
}

double chunk_duration(const audio::AudioChunk& chunk) {
    const double rate = chunk.sample_rate == 0 ? 1.0 : static_cast<double>(chunk.sample_rate);
    return static_cast<double>(chunk.samples.size()) / rate;
}

bool capture_gap(std::optional<std::uint64_t> previous_capture_us, const audio::AudioChunk& chunk,
                 double previous_end) {
    const double d = chunk_duration(chunk);
    // The timestamp is taken as the end of the chunk, hence the subtraction of d. After audio
    // ending at 10.0 s, a 0.1 s chunk stamped 10.1 misses nothing, while one stamped 10.9 misses
    // 0.8 s and is a gap.
    if (chunk.timestamp - previous_end - d > GAP_SECONDS) return true;
    if (previous_capture_us && chunk.captured_at_us) {
        // A capture clock that went backwards counts as no time passed; the unsigned difference
        // would wrap to a huge gap.
        const std::uint64_t later =
            *chunk.captured_at_us > *previous_capture_us ? *chunk.captured_at_us - *previous_capture_us : 0;
        return static_cast<double>(later) / 1e6 - d > GAP_SECONDS;
    }
    return false;
}

void Resampler::rebuild(std::uint32_t rate) {
    input_rate_ = rate;
    phase_ = 0;
    position_ = 0;
    // 63 is odd, so the middle tap (i = 31) falls exactly on t = 0, where the sinc formula would
    // divide by zero and its limit 2 * fc is used. At 48000 Hz fc is 0.15 and that tap is 0.3
    // before scaling.
    const std::size_t n = rate <= 16000 ? 1 : 63;
    // Stored twice over, so the window oldest-first is one contiguous run from position_.
    history_.assign(2 * n, 0.0f);
    taps_.assign(n, 1.0f);
    if (n == 1) return;
    const double fc = 7200.0 / static_cast<double>(rate);
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) - static_cast<double>(n - 1) / 2.0;
        const double s =
            t == 0.0 ? 2.0 * fc : std::sin(2.0 * std::numbers::pi * fc * t) / (std::numbers::pi * t);
        const double w = 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                                static_cast<double>(n - 1));
        taps_[i] = static_cast<float>(s * w);
        sum += taps_[i];
    }
    // Taps that add up to 1 keep the level of a constant signal unchanged.
    for (float& tap : taps_) tap /= sum;
}

std::vector<std::uint8_t> Resampler::pcm(const float* samples, std::size_t count, std::uint32_t rate) {
    std::vector<std::uint8_t> out;
    // A rate of 0 would never leave the while loop below, since phase_ would not shrink.
    if (rate == 0) return out;
    if (rate != input_rate_) rebuild(rate);
    const std::size_t n = taps_.size();
    out.reserve(static_cast<std::size_t>(static_cast<std::uint64_t>(count) * 16000 / rate + 2) * 2);
    for (std::size_t i = 0; i < count; ++i) {
        // A NaN or infinity would stay in the history and spoil each output until n more samples
        // had pushed it out.
        const float x = std::isfinite(samples[i]) ? samples[i] : 0.0f;
        history_[position_] = x;
        history_[position_ + n] = x;
        position_ = position_ + 1 == n ? 0 : position_ + 1;
        phase_ += 16000;
        // At 48000 Hz phase_ reaches the rate on every third sample, giving one output for three
        // inputs; at 8000 Hz each sample gives two. The remainder stays in phase_ for the next
        // call, so chunk borders cause no drift.
        while (phase_ >= rate) {
            phase_ -= rate;
            // position_ has already moved on, so it points at the oldest sample, and the n values
            // from there end with the one just stored.
            const float* window = history_.data() + position_;
            float y = 0.0f;
            for (std::size_t k = 0; k < n; ++k) y += taps_[k] * window[k];
            y = std::clamp(y, -1.0f, 1.0f);
            long v = std::lround(y * 32767.0f);
            v = std::clamp(v, -32768L, 32767L);
            const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
            out.push_back(static_cast<std::uint8_t>(bits & 0xFF));
            out.push_back(static_cast<std::uint8_t>(bits >> 8));
        }
    }
    return out;
}

std::string base64(const std::uint8_t* bytes, std::size_t count) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((count + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(ALPHABET[(v >> 18) & 63]);
        out.push_back(ALPHABET[(v >> 12) & 63]);
        out.push_back(ALPHABET[(v >> 6) & 63]);
        out.push_back(ALPHABET[v & 63]);
    }
    const std::size_t rest = count - i;
    // One or two bytes are left. The missing ones count as zero bits and their characters become
    // "=": the single byte 0x4D gives indexes 19 and 16, so "TQ==".
    if (rest > 0) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
        out.push_back(ALPHABET[(v >> 18) & 63]);
        out.push_back(ALPHABET[(v >> 12) & 63]);
        out.push_back(rest == 2 ? ALPHABET[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

}  // namespace qv::voxtral_engine
