#pragma once
// The one decoder of whole audio files, in two steps that each report their own progress:
//
//   auto decoded = decode_audio_file_with_progress(path, [](std::uint32_t p, const std::string& m) {...});
//   std::vector<float> mono16k = decoded->to_whisper_format_with_progress(progress);
//
// Step 1 reads the file with the FFmpeg libraries into interleaved 32-bit floats at the file's own
// rate and channel count. WebM, Matroska and WMA files are first converted by the `ffmpeg` program
// into a temporary 16-bit WAV file beside the input (".quorvantelix_decode_XXXXXX.wav", created
// exclusively and deleted on every way out); that run has a limit that grows with the input's size.
// Step 2 mixes down to mono, scales down a peak above 1, clamps, and resamples to 16 kHz: in one
// pass up to 14,400,000 samples, above that in one-minute chunks on the process-wide data-parallel
// pool, stitched in chunk order with a 100 ms cross-fade (the result does not depend on the pool's
// thread count). Step 2 never fails.
//
// Both steps run on the calling thread (apart from the chunk pool) and call the progress callback
// there; they block until done, so callers run them on the blocking pool.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/expected.hpp"

namespace qv::rt {
class DataParallelPool;
}

namespace qv::audio::decoder {

inline constexpr const char* LOG_TARGET = "app_lib::audio::decoder";
inline constexpr const char* TEMP_PREFIX = ".quorvantelix_decode_";
inline constexpr std::uint32_t WHISPER_SAMPLE_RATE = 16000;
// Above this many mono samples (five minutes at 48 kHz) the conversion resamples in chunks.
inline constexpr std::size_t SINGLE_PASS_MAX_SAMPLES = 14'400'000;

// Percent (0..100) and the step's text.
using ProgressCallback = std::function<void(std::uint32_t percent, const std::string& message)>;

struct DecodedAudio {
    std::vector<float> samples;   // interleaved, frame after frame
    double duration_seconds = 0;  // (samples / channels, whole frames) / sample_rate
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;

    // Mono, 16 kHz, every value in [-1, 1]; leaves the record unchanged.
    std::vector<float> to_whisper_format_with_progress(const ProgressCallback& progress = {}) const;
    // The same on a given pool (the process-wide one above).
    std::vector<float> to_whisper_format_with_progress(const ProgressCallback& progress,
                                                       rt::DataParallelPool& pool) const;
};

// How the ffmpeg pre-conversion finds and bounds its program. The limit of one run is
// base_limit + per_mib_limit for each started MiB of the input.
struct FfmpegOptions {
    std::function<std::optional<std::filesystem::path>()> locate;  // empty: FFMPEG_PATH
    std::chrono::milliseconds base_limit{std::chrono::minutes(2)};
    std::chrono::milliseconds per_mib_limit{std::chrono::seconds(2)};
};

expected<DecodedAudio, std::string> decode_audio_file_with_progress(const std::filesystem::path& path,
                                                                    const ProgressCallback& progress = {},
                                                                    const FfmpegOptions& ffmpeg = {});

// Whether a path's extension (any case) sends the file through ffmpeg first.
bool needs_ffmpeg_conversion(const std::filesystem::path& path);

// What the container says without decoding: the first audio track's rate and, when the container
// states it (not estimated from the bit rate), its length in sample frames.
struct TrackMetadata {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::optional<std::uint64_t> frames;
};
// Probes with default options, the extension as the format hint. Errors: "Failed to open audio
// file: {}", "Failed to probe audio format: {}", "No audio track found in file", "Unknown sample rate".
expected<TrackMetadata, std::string> probe_track_metadata(const std::filesystem::path& path);

}  // namespace qv::audio::decoder
