#pragma once
// Latency tracing of recognised pieces. A trace id is "<recording session id>:<number>"; each stage
// a piece passes is written at info level on the "quorvantelix_latency" target as
// "trace={} stage={} elapsed_us={}", with microseconds since the process-wide latency epoch
// (qv::audio::latency_now_us).
#include <cstdint>
#include <optional>
#include <string>

namespace qv::audio::transcription {

inline constexpr const char* LATENCY_LOG_TARGET = "quorvantelix_latency";

// Writes the latency line for a caller-given instant.
void mark_at(const std::string& trace_id, const std::string& stage, std::uint64_t elapsed_us);
// Writes the latency line for now; nothing is measured when the target is not logged at info level.
void mark(const std::string& trace_id, const std::string& stage);

// Remembers the detected end of speech of a trace (microseconds since the latency epoch). The
// table keeps the most recent SPEECH_END_CAPACITY traces; older ones are forgotten.
inline constexpr std::size_t SPEECH_END_CAPACITY = 512;
void record_speech_end(const std::string& trace_id, std::uint64_t speech_end_us);
std::optional<std::uint64_t> speech_end_for(const std::string& trace_id);

}  // namespace qv::audio::transcription
