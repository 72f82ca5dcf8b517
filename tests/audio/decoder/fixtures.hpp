#pragma once
// Audio files for the decoder, validation and import tests, made at test time with the ffmpeg
// program (lavfi sources), sox and espeak-ng; nothing binary is kept in the tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "util/log.hpp"

namespace qv::test {

// Runs a fixed shell command line of the test; fails the test when it fails.
inline void make_fixture(const std::string& command) {
    const std::string line = command + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(line.c_str()), 0) << command;
}

// `seconds` of a sine tone through ffmpeg's lavfi source, encoded as the extension of `path` implies
// (plus `codec_args`, e.g. "-c:a libopus").
inline void tone_file(const std::filesystem::path& path, double seconds, int rate, int channels,
                      const std::string& codec_args = "") {
    make_fixture("ffmpeg -nostdin -y -f lavfi -i 'sine=frequency=440:sample_rate=" + std::to_string(rate) +
                 ":duration=" + std::to_string(seconds) + "' -ac " + std::to_string(channels) + " " +
                 codec_args + " '" + path.string() + "'");
}

// A mono 16-bit WAV file of exactly these samples (values in [-1, 1]).
inline void pcm16_wav(const std::filesystem::path& path, const std::vector<float>& samples,
                      std::uint32_t rate, std::uint16_t channels = 1) {
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    const std::uint32_t data = static_cast<std::uint32_t>(samples.size() * 2);
    f.write("RIFF", 4);
    u32(36 + data);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    u32(rate * channels * 2);
    u16(static_cast<std::uint16_t>(channels * 2));
    u16(16);
    f.write("data", 4);
    u32(data);
    for (float s : samples) {
        auto v = static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f));
        f.write(reinterpret_cast<const char*>(&v), 2);
    }
}

// Spoken English from espeak-ng at its own rate, as a WAV file.
inline void speech_wav(const std::filesystem::path& path, const std::string& text) {
    make_fixture("espeak-ng -w '" + path.string() + "' '" + text + "'");
}

inline std::vector<std::filesystem::path> files_with_prefix(const std::filesystem::path& folder,
                                                            const std::string& prefix) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    return out;
}

inline std::string log_file_text() {
    const auto& setup = qv::log::install();
    if (!setup.file) return {};
    std::ifstream f(*setup.file);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace qv::test
