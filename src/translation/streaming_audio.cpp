/*
 * Holds one utterance's samples between a producer that blocks while the queue is full and
 * whatever drains it. push, finish and progress share state_ under mu_; push and finish signal cv_
 * after changing it. An error recorded by finish makes a push that still has samples left fail.
 */
#include "translation/streaming_audio.hpp"

#include <algorithm>

namespace qv::translation {

namespace {
constexpr std::chrono::milliseconds ROOM_WAIT{20};
}

// The queue is sized once from the rate: 24000 Hz gives 24000 * 12 = 288000 samples.
StreamingAudio::StreamingAudio(std::uint32_t rate, EpochTicket ticket)
    : rate_(rate), ticket_(std::move(ticket)), state_(static_cast<std::size_t>(rate) * BUFFERED_SECONDS) {}

qv::expected<std::shared_ptr<StreamingAudio>, std::string> StreamingAudio::create(std::uint32_t rate,
                                                                                  EpochTicket ticket) {
    if (rate < MIN_TTS_RATE || rate > MAX_TTS_RATE)
        return qv::unexpected("invalid TTS sample rate " + std::to_string(rate));
    return std::shared_ptr<StreamingAudio>(new StreamingAudio(rate, std::move(ticket)));
}

qv::expected<void, std::string> StreamingAudio::push(std::span<const float> samples) {
    std::unique_lock lock(mu_);
    std::size_t next = 0;
    while (next < samples.size()) {
        if (ticket_.is_stale()) return qv::unexpected(std::string(SPEECH_CANCELLED));
        if (state_.error) return qv::unexpected(*state_.error);
        const std::size_t room = state_.samples.capacity() - state_.samples.size();
        if (room == 0) {
            // The wait releases mu_ so the queue can be drained, and its time limit brings the
            // loop back to the ticket check even when nothing signals cv_.
            cv_.wait_for(lock, ROOM_WAIT);
            continue;
        }
        const std::size_t take = std::min(room, samples.size() - next);
        for (std::size_t i = 0; i < take; ++i) state_.samples.push_back(samples[next + i]);
        next += take;
        cv_.notify_all();
    }
    return {};
}

void StreamingAudio::finish(std::optional<std::string> error) {
    {
        std::lock_guard lock(mu_);
        state_.finished = true;
        if (error) state_.error = std::move(error);
    }
    cv_.notify_all();
}

StreamingAudio::Progress StreamingAudio::progress() const {
    std::lock_guard lock(mu_);
    return Progress{state_.samples.size(), state_.frames_played, state_.underrun_frames, state_.finished,
                    state_.error};
}

}  // namespace qv::translation
