// Uniform noise for the benchmarks that feed a model "whatever it hears": one fixed linear
// congruential sequence per seed, so every run hears the same samples. `level` is the peak.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::bench {

inline std::vector<float> uniform_noise(std::size_t samples, std::uint32_t seed = 12345, float level = 0.5f) {
    std::vector<float> out(samples);
    std::uint32_t x = seed;
    for (auto& v : out) {
        x = x * 1664525u + 1013904223u;
        v = (static_cast<float>(x >> 8) / static_cast<float>(1u << 24) - 0.5f) * (2.0f * level);
    }
    return out;
}

}  // namespace qv::bench
