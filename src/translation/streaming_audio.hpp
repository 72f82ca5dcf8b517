#pragma once
// StreamingAudio: the buffer of one utterance. The synthesis thread pushes mono float samples as
// they arrive and finishes it; an output player's render callback drains it on the audio thread,
// resampling on the fly. At most 12 seconds are queued: a producer that is further ahead waits.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "translation/epoch_ticket.hpp"
#include "translation/sample_ring.hpp"
#include "util/expected.hpp"

namespace qv::translation {

inline constexpr std::uint32_t MIN_TTS_RATE = 8000;
inline constexpr std::uint32_t MAX_TTS_RATE = 192000;
inline constexpr std::uint32_t BUFFERED_SECONDS = 12;

// What the buffer holds, guarded by its mutex.
struct AudioState {
    explicit AudioState(std::size_t capacity) : samples(capacity) {}

    SampleRing samples;  // mono samples at the buffer's rate, oldest first
    bool finished = false;
    std::optional<std::string> error;
    std::uint64_t frames_played = 0;  // output frames filled from the queue
    double sum_squares = 0;           // of the values written
    double position = 0;              // fractional read position between the first two samples
    std::optional<std::chrono::steady_clock::time_point> first_nonsilent_at;
    std::optional<std::uint64_t> first_nonsilent_us;  // on the latency clock
    std::uint64_t underrun_frames = 0;
    double last_callback_period = 0;  // seconds of audio the device asked for last time
};

class StreamingAudio {
public:
    // Fails with "invalid TTS sample rate {}" outside 8000-192000 Hz.
    static qv::expected<std::shared_ptr<StreamingAudio>, std::string> create(std::uint32_t rate,
                                                                             EpochTicket ticket);

    // Queues every sample, waiting (in 20 ms steps) while the buffer is full. Fails with "speech
    // cancelled" once the ticket is stale, or with the recorded error.
    qv::expected<void, std::string> push(std::span<const float> samples);
    // No more samples will come; an error, when given, replaces any recorded one. Wakes every waiter.
    void finish(std::optional<std::string> error = std::nullopt);

    std::uint32_t sample_rate() const { return rate_; }
    const EpochTicket& ticket() const { return ticket_; }

    struct Progress {
        std::size_t queued = 0;
        std::uint64_t frames_played = 0;
        std::uint64_t underrun_frames = 0;
        bool finished = false;
        std::optional<std::string> error;
    };
    Progress progress() const;

private:
    StreamingAudio(std::uint32_t rate, EpochTicket ticket);

    friend class OutputPlayer;
    friend struct RenderAccess;

    const std::uint32_t rate_;
    const EpochTicket ticket_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    AudioState state_;  // guarded by mu_
};

}  // namespace qv::translation
