#pragma once
// Reads the 16-bit PCM WAV files that espeak-ng writes (mono samples as floats and the rate), and
// writes tones in the same format.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

namespace qv::test {

struct WavAudio {
    std::uint32_t sample_rate = 0;
    std::vector<float> samples;  // the first channel
};

inline std::optional<WavAudio> read_wav(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
        return std::nullopt;
    auto u16 = [&](std::size_t o) { return static_cast<std::uint32_t>(b[o] | (b[o + 1] << 8)); };
    auto u32 = [&](std::size_t o) { return u16(o) | (u16(o + 2) << 16); };
    WavAudio out;
    std::uint32_t channels = 1, bits = 16;
    std::size_t pos = 12;
    while (pos + 8 <= b.size()) {
        const std::uint32_t size = u32(pos + 4);
        const std::size_t body = pos + 8;
        if (std::memcmp(b.data() + pos, "fmt ", 4) == 0 && body + 16 <= b.size()) {
            channels = u16(body + 2);
            out.sample_rate = u32(body + 4);
            bits = u16(body + 14);
        } else if (std::memcmp(b.data() + pos, "data", 4) == 0) {
            if (bits != 16 || channels == 0) return std::nullopt;
            // espeak-ng streams its output and may leave the size unset.
            const std::size_t end =
                (size == 0 || size == 0xFFFFFFFFu || body + size > b.size()) ? b.size() : body + size;
            for (std::size_t o = body; o + 2 * channels <= end; o += 2 * channels) {
                const auto v = static_cast<std::int16_t>(u16(o));
                out.samples.push_back(static_cast<float>(v) / 32768.0f);
            }
            return out;
        }
        pos = body + size + (size & 1);
    }
    return std::nullopt;
}

// Writes a 16-bit mono PCM WAV file of tones at `amplitude`, one frequency after the other, each
// `seconds_each` long. With `syllables`, every tone falls silent for the last 40 ms of each 300 ms, as
// a voice pauses (what the diarizer's test models need to hear a voice).
inline bool write_tones_wav(const std::filesystem::path& path, std::uint32_t sample_rate,
                            const std::vector<double>& tones, double seconds_each, double amplitude,
                            bool syllables = false) {
    const auto per_tone = static_cast<std::uint32_t>(seconds_each * sample_rate);
    const auto n = static_cast<std::uint32_t>(per_tone * tones.size());
    std::vector<unsigned char> b;
    b.reserve(44 + 2 * static_cast<std::size_t>(n));
    auto put16 = [&](std::uint32_t v) {
        b.push_back(static_cast<unsigned char>(v & 0xFF));
        b.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
    };
    auto put32 = [&](std::uint32_t v) {
        put16(v & 0xFFFF);
        put16(v >> 16);
    };
    auto tag = [&](std::string_view t) {
        for (char c : t) b.push_back(static_cast<unsigned char>(c));
    };
    tag("RIFF");
    put32(36 + 2 * n);
    tag("WAVE");
    tag("fmt ");
    put32(16);
    put16(1);  // PCM
    put16(1);  // mono
    put32(sample_rate);
    put32(2 * sample_rate);
    put16(2);
    put16(16);
    tag("data");
    put32(2 * n);
    for (double hz : tones) {
        for (std::uint32_t i = 0; i < per_tone; ++i) {
            const bool paused = syllables && i % (3 * sample_rate / 10) >= 26 * sample_rate / 100;
            const double v = paused ? 0.0 : amplitude * std::sin(2.0 * 3.141592653589793 * hz * i / sample_rate);
            put16(static_cast<std::uint16_t>(static_cast<std::int16_t>(v * 32767.0)));
        }
    }
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return static_cast<bool>(out);
}

// Writes a 16-bit mono PCM WAV file of a quiet 440 Hz tone.
inline bool write_tone_wav(const std::filesystem::path& path, std::uint32_t sample_rate, double seconds) {
    return write_tones_wav(path, sample_rate, {440.0}, seconds, 0.2);
}

}  // namespace qv::test
