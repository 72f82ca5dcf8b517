#pragma once
// Test helpers that look at encoded audio through the real ffmpeg and ffprobe.
#include <filesystem>
#include <string>
#include <vector>

namespace qv::test {

// The decoded mono samples of `path` at its own rate, or resampled to `rate` when it is not 0
// (empty when decoding fails).
std::vector<float> decode_mono(const std::filesystem::path& path, unsigned rate = 0);

// ffprobe's "key=value" lines for the first audio stream's fields `entries` (e.g. "codec_name,profile").
std::string probe_stream(const std::filesystem::path& path, const std::string& entries);

// Sample positions where a silent stretch of at least `gap` samples ends with a sample above `level`.
std::vector<size_t> onsets(const std::vector<float>& samples, float level = 0.05f, size_t gap = 48000);

// `count` samples of silence with a 0.5 s burst of a 440 Hz tone at the start (a marker whose
// position in the joined file shows any drift).
std::vector<float> marked_block(size_t count, unsigned rate = 48000);

}  // namespace qv::test
