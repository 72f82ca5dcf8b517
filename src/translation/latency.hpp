#pragma once
// Latency tracing of one speech segment from recognition to its spoken translation, under the
// names the translation stages use. A thin face over the recognition side's tracing
// (audio/transcription/latency.hpp): one epoch, one speech-end table, one log target.
//
// - A trace line is "trace={} stage={} elapsed_us={}" at info level on the target
//   "quorvantelix_latency"; `mark` reads the clock only when that target logs at info.
// - The speech-end memory keeps the 512 traces first recorded most recently: recording a known
//   trace again replaces its time without moving it in the eviction order.
// - `now_us` takes no lock and allocates nothing, so audio callbacks may call it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qv::translation::latency {

// The monotonic instant every time of this module counts from.
std::chrono::steady_clock::time_point EPOCH();
std::uint64_t now_us();
void mark(const std::string& trace_id, const std::string& stage);
void mark_at(const std::string& trace_id, const std::string& stage, std::uint64_t elapsed_us);
void record_speech_end(const std::string& trace_id, std::uint64_t elapsed_us);
std::optional<std::uint64_t> speech_end_us(const std::string& trace_id);

}  // namespace qv::translation::latency
