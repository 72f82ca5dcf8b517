/*
 * Counts microseconds on the steady clock from one shared instant, so wall-clock changes cannot
 * disturb latency stamps.
 */
#include "audio/audio_chunk.hpp"

namespace qv::audio {

std::chrono::steady_clock::time_point latency_epoch() {
    static const auto epoch = std::chrono::steady_clock::now();
    return epoch;
}

std::uint64_t latency_now_us() {
    // Fetched before the clock is read again, so the first call cannot come out negative.
    auto epoch = latency_epoch();
    auto elapsed = std::chrono::steady_clock::now() - epoch;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    if (us < 0) return 0;
    return static_cast<std::uint64_t>(us);
}

}  // namespace qv::audio
