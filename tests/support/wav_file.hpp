#pragma once
// Reads the 16-bit PCM WAV files that espeak-ng writes: mono samples as floats and the rate.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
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

}  // namespace qv::test
