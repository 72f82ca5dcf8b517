/*
 * Forwards each call unchanged and holds no state of its own, so times taken on the recognition
 * and translation sides can be subtracted from one another.
 */
#include "translation/latency.hpp"

#include "audio/audio_chunk.hpp"
#include "audio/transcription/latency.hpp"

namespace qv::translation::latency {

std::chrono::steady_clock::time_point EPOCH() { return audio::latency_epoch(); }

std::uint64_t now_us() { return audio::latency_now_us(); }

void mark(const std::string& trace_id, const std::string& stage) {
    audio::transcription::mark(trace_id, stage);
}

// Takes a time read earlier, counted from `EPOCH()` as `now_us` counts it, instead of reading the
// clock here.
void mark_at(const std::string& trace_id, const std::string& stage, std::uint64_t elapsed_us) {
    audio::transcription::mark_at(trace_id, stage, elapsed_us);
}

void record_speech_end(const std::string& trace_id, std::uint64_t elapsed_us) {
    audio::transcription::record_speech_end(trace_id, elapsed_us);
}

std::optional<std::uint64_t> speech_end_us(const std::string& trace_id) {
    return audio::transcription::speech_end_for(trace_id);
}

}  // namespace qv::translation::latency
