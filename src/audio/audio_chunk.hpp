#pragma once
// AudioChunk: the unit of audio between capture, the live pipeline, transcription and the saver.
// Mono 32-bit float samples of one source with its rate, position and latency instants.
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::audio {

namespace diarization {
class SpeakerTimeline;
}

// The source of a chunk. Printed as "Microphone" or "System".
enum class DeviceType : std::uint8_t { Microphone = 0, System = 1 };

constexpr std::string_view to_string(DeviceType t) {
    return t == DeviceType::Microphone ? "Microphone" : "System";
}

// Chunk numbers from this value up are flush signals, whatever their other fields.
inline constexpr std::uint64_t FLUSH_SIGNAL_MIN_ID = std::numeric_limits<std::uint64_t>::max() - 10;

struct AudioChunk {
    std::vector<float> samples;
    std::uint32_t sample_rate = 0;
    double timestamp = 0.0;
    std::uint64_t chunk_id = 0;
    DeviceType device_type = DeviceType::Microphone;
    std::optional<std::string> speaker_label;
    std::shared_ptr<diarization::SpeakerTimeline> speaker_timeline;  // shared by copies
    bool own_audio_excluded = false;
    std::optional<std::uint64_t> captured_at_us;
    std::optional<std::uint64_t> dispatched_at_us;
    std::optional<std::uint64_t> speech_end_at_us;

    bool is_flush_signal() const { return chunk_id >= FLUSH_SIGNAL_MIN_ID; }
};

// The process-wide latency epoch, fixed at its first use (race-free).
std::chrono::steady_clock::time_point latency_epoch();
// Microseconds since the process-wide latency epoch (fixed at its first use). A value that does not
// fit in 64 bits saturates.
std::uint64_t latency_now_us();

}  // namespace qv::audio
