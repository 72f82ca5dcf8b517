#pragma once
// A scripted speech-probability source: a window whose RMS is above a level counts as speech
// (0.9), anything quieter as silence (0.05). Optionally fails on chosen windows.
#include <cmath>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>

#include "audio/vad/continuous_vad.hpp"

namespace qv::test {

class EnergyProbability : public audio::vad::SpeechProbabilitySource {
public:
    explicit EnergyProbability(float level = 0.01f, std::set<std::uint64_t> failing = {})
        : level_(level), failing_(std::move(failing)) {}
    std::size_t window_samples() const override { return 512; }
    qv::expected<float, std::string> probability(std::span<const float> window) override {
        const std::uint64_t index = calls_++;
        if (failing_.count(index)) return qv::unexpected(std::string("scripted failure"));
        double sum = 0;
        for (float x : window) sum += static_cast<double>(x) * x;
        return std::sqrt(sum / static_cast<double>(window.size())) > level_ ? 0.9f : 0.05f;
    }

private:
    float level_;
    std::set<std::uint64_t> failing_;
    std::uint64_t calls_ = 0;
};

inline audio::vad::ProbabilitySourceFactory energy_source(float level = 0.01f,
                                                          std::set<std::uint64_t> failing = {}) {
    return [=]() -> qv::expected<std::unique_ptr<audio::vad::SpeechProbabilitySource>, std::string> {
        return std::unique_ptr<audio::vad::SpeechProbabilitySource>(new EnergyProbability(level, failing));
    };
}

// A steady tone: "speech" at an even level.
inline void append_tone(std::vector<float>& out, std::size_t n, std::uint32_t rate, float amp = 0.3f) {
    const std::size_t base = out.size();
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(
            amp * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(base + i) / rate)));
}
inline void append_silence(std::vector<float>& out, std::size_t n) { out.insert(out.end(), n, 0.0f); }

}  // namespace qv::test
