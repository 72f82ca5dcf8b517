#pragma once
// Encoding raw float samples into AAC-LC (192 kb/s) in an MP4 file with its index at the front,
// through an `ffmpeg` child fed by a pipe.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "audio/recording/ffmpeg.hpp"
#include "util/expected.hpp"

namespace qv::audio::recording {

// Longest an encode may take before its child is killed; checkpoints pass their own limit.
inline constexpr Millis DEFAULT_ENCODE_LIMIT = Seconds(300);

// The text a run killed at its limit reports; nothing is lost (the caller keeps its audio).
inline constexpr std::string_view TIMED_OUT_TEXT = "Audio processing timed out; checkpoints retained";

// `bytes`: 32-bit float little-endian samples, interleaved when `channels` > 1. Never overwrites:
// the output must not exist yet. Synchronous; blocks until the child exits or `limit` passes.
expected<void, std::string> encode_single_audio(std::string_view bytes, std::uint32_t sample_rate,
                                                std::uint16_t channels, const std::filesystem::path& output,
                                                Millis limit = DEFAULT_ENCODE_LIMIT);

// The same for samples produced piece by piece (`input`, as the bytes above), encoded as they come:
// a recording's length of audio passes through the source's buffer alone.
expected<void, std::string> encode_stream(const InputSource& input, std::uint32_t sample_rate,
                                          std::uint16_t channels, const std::filesystem::path& output,
                                          Millis limit = DEFAULT_ENCODE_LIMIT);

// The same for float samples in memory (stored as little-endian bytes, the host's order here).
expected<void, std::string> encode_samples(std::span<const float> samples, std::uint32_t sample_rate,
                                           std::uint16_t channels, const std::filesystem::path& output,
                                           Millis limit = DEFAULT_ENCODE_LIMIT);

}  // namespace qv::audio::recording
