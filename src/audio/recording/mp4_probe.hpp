#pragma once
// Reads how much audio an MP4 file written by the checkpoint encoder really holds: the media
// duration of its first track minus the encoder delay its edit list skips. AAC frames are 1024
// samples long, so a file's packets usually cover more than this; the joiner uses it to trim.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace qv::audio::recording {

struct Mp4AudioLength {
    std::uint32_t timescale = 0;  // ticks per second of the track (the sample rate for AAC)
    std::uint64_t ticks = 0;      // playable length, in ticks (media duration minus the skipped delay)
    std::uint64_t skipped = 0;    // ticks the edit list skips at the start (the encoder delay)
    // The file's top-level boxes fill it exactly and one of them holds the media: nothing is
    // missing at its end (a file cut short by a copy or a crash is not whole).
    bool whole = false;
};

// Nothing when the file cannot be read or has no track of the expected form. Only the index box is
// read into memory (a file whose index passes 64 MB is of no form the encoder writes).
std::optional<Mp4AudioLength> read_mp4_audio_length(const std::filesystem::path& path);

}  // namespace qv::audio::recording
