#pragma once
// The streaming path's capture side: the recording's CaptureSelection, the gate through which the
// pipeline hands every captured block of both sources to the streaming loop without ever waiting,
// and the loop's per-chunk helpers (capture_gap, Resampler, base64).
//
// SELECTION, the process-wide slot, holds the selection of the last recording start (a disabled one
// before any). Capture never waits for recognition: `feed` and `finish` only try to queue, and when
// the loop falls behind (1024 items queued, or more than 30 s of audio in flight) the selection is
// marked stopped for good and drops everything after.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_chunk.hpp"
#include "audio/pipeline/neighbours.hpp"
#include "rt/channel.hpp"

namespace qv::voxtral_engine {

inline constexpr const char* STREAMING_ENGINE = "voxtral";
inline constexpr std::size_t CAPTURE_CAPACITY = 1024;
// 30 seconds at 16 kHz.
inline constexpr std::uint64_t MAX_PENDING_SAMPLES = 480'000;
inline constexpr std::uint64_t FINISH_CHUNK_ID = std::numeric_limits<std::uint64_t>::max();

// One item from capture to the streaming loop: audio, an utterance-end marker or the finish marker.
struct StreamInput {
    audio::AudioChunk chunk;
    std::uint64_t samples_16k = 0;  // what `feed` added to pending_samples; 0 for markers
    bool utterance_end = false;
    bool in_speech = false;

    bool is_finish() const { return chunk.chunk_id == FINISH_CHUNK_ID; }
};

// A counter the streaming loop sleeps on: every queued item and every server value bumps it.
class Wake {
public:
    std::uint64_t generation() const {
        std::lock_guard lock(mu_);
        return generation_;
    }
    void notify() {
        {
            std::lock_guard lock(mu_);
            ++generation_;
        }
        cv_.notify_all();
    }
    // Returns once the generation differs from `seen`, or at `deadline`.
    void wait(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const {
        std::unique_lock lock(mu_);
        cv_.wait_until(lock, deadline, [&] { return generation_ != seen; });
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::uint64_t generation_ = 0;  // guarded by mu_
};

// The receiving end, taken once by the streaming loop.
struct CaptureReceiver {
    qv::rt::Channel<StreamInput> channel;
    std::shared_ptr<Wake> wake;
};

class CaptureSelection : public audio::pipeline::StreamingCapture {
public:
    // Enabled (with the channel and the given delay) only for the engine name "voxtral", exactly.
    CaptureSelection(const std::string& engine, std::uint32_t delay_ms, bool listen_mode);
    // The last holder gone: the channel closes, and a loop still reading it ends.
    ~CaptureSelection() override;
    CaptureSelection(const CaptureSelection&) = delete;
    CaptureSelection& operator=(const CaptureSelection&) = delete;

    bool enabled() const { return enabled_; }
    std::uint32_t delay_ms() const { return delay_ms_; }
    bool listen_mode() const { return listen_mode_; }
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }
    void set_stopped() { stopped_.store(true, std::memory_order_release); }
    // Audio in flight, in 16 kHz samples.
    std::atomic<std::uint64_t>& pending_samples() { return pending_samples_; }

    // Offers one item; never waits. Dropped when stopped or disabled; over the limits it sets stopped.
    void feed(audio::AudioChunk chunk, bool utterance_end, bool in_speech) override;
    // Offers the finish marker (also when stopped); never waits.
    void finish() override;
    bool routes_to_streaming() const override { return enabled_; }

    // The receiver, once; none afterwards and for a disabled selection.
    std::optional<CaptureReceiver> take_receiver();

private:
    bool try_queue(StreamInput item);

    const bool enabled_;
    const std::uint32_t delay_ms_;
    const bool listen_mode_;
    std::optional<qv::rt::Channel<StreamInput>> sender_;
    std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
    std::mutex receiver_mu_;
    std::optional<CaptureReceiver> receiver_;  // guarded by receiver_mu_
    std::atomic<std::uint64_t> pending_samples_{0};
    std::atomic<bool> stopped_{false};
};

// Builds the recording's selection and puts it into SELECTION in place of the previous one.
std::shared_ptr<CaptureSelection> configure_capture(const std::string& engine, std::uint32_t delay_ms,
                                                    bool listen_mode);
// The selection in SELECTION.
std::shared_ptr<CaptureSelection> capture_selection();
// Closes the current utterance of both sources (microphone first) after a pause.
void pause_capture();

// The chunk's duration in seconds; a rate of 0 counts as 1.
double chunk_duration(const audio::AudioChunk& chunk);

// Whether `chunk` does not follow on from audio that ended at `previous_end` (recording clock) and
// was captured at `previous_capture_us`: more than 0.75 s missing on either clock.
bool capture_gap(std::optional<std::uint64_t> previous_capture_us, const audio::AudioChunk& chunk,
                 double previous_end);

// Converts chunks of one session to 16 kHz mono signed 16-bit little-endian PCM: a 63-tap
// Hamming-windowed low-pass (corner 7.2 kHz) and decimation by a rate accumulator, with its state
// carried from chunk to chunk. Rates up to 16 kHz pass through (repeating samples below 16 kHz).
class Resampler {
public:
    std::vector<std::uint8_t> pcm(const float* samples, std::size_t count, std::uint32_t rate);
    std::vector<std::uint8_t> pcm(const std::vector<float>& samples, std::uint32_t rate) {
        return pcm(samples.data(), samples.size(), rate);
    }

private:
    void rebuild(std::uint32_t rate);

    std::vector<float> history_;
    std::vector<float> taps_;
    std::uint64_t phase_ = 0;
    std::size_t position_ = 0;
    std::uint32_t input_rate_ = 0;
};

// Standard Base64 with "=" padding, one line.
std::string base64(const std::uint8_t* bytes, std::size_t count);
inline std::string base64(const std::vector<std::uint8_t>& bytes) {
    return base64(bytes.data(), bytes.size());
}

}  // namespace qv::voxtral_engine
