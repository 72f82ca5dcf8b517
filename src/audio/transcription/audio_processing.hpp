#pragma once
// Signal helpers on 32-bit float audio shared by capture, the chunk worker and import: mono folding,
// a first-order high-pass filter, sinc resampling and loudness normalisation to -23 LUFS with a
// -1 dBFS peak clip.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/transcription/sinc_resampler.hpp"
#include "util/expected.hpp"

namespace qv::audio::transcription {

// One output sample per frame: the mean of the frame's first min(channels, 2) samples. A trailing
// partial frame of k samples gives the sum of its first min(k, 2) samples over min(channels, 2).
std::vector<float> audio_to_mono(const float* samples, std::size_t len, std::uint16_t channels);
inline std::vector<float> audio_to_mono(const std::vector<float>& samples, std::uint16_t channels) {
    return audio_to_mono(samples.data(), samples.size(), channels);
}

class HighPassFilter {
public:
    HighPassFilter(float cutoff_hz, float sample_rate);
    std::vector<float> process(const std::vector<float>& samples);
    void process_in_place(std::vector<float>& samples);
    float alpha() const { return alpha_; }

private:
    float sample_rate_;
    float cutoff_;
    float alpha_;
    float prev_input_ = 0.0f;
    float prev_output_ = 0.0f;
};

// The sinc settings the system uses for a rate ratio (output / input), with their log texts.
struct ResamplerChoice {
    SincParameters params;
    const char* label;  // "High-quality upsampling", ...
};
ResamplerChoice choose_sinc_parameters(double ratio);

qv::expected<std::vector<float>, std::string> resample(const std::vector<float>& samples,
                                                       std::uint32_t from_rate, std::uint32_t to_rate);
// Never fails: on a resampler error the input comes back unchanged.
std::vector<float> resample_audio(const std::vector<float>& samples, std::uint32_t from_rate,
                                  std::uint32_t to_rate);

// A 10 ms delay line that scales each sample down to the ceiling when it exceeds it.
class TruePeakLimiter {
public:
    explicit TruePeakLimiter(std::uint32_t sample_rate);
    float push(float y, float ceiling);
    std::size_t length() const { return delay_.size(); }

private:
    std::vector<float> delay_;
    std::vector<float> gains_;
    std::size_t pos_ = 0;
};

class LoudnessNormalizer {
public:
    static qv::expected<LoudnessNormalizer, std::string> create(std::uint32_t channels,
                                                                std::uint32_t sample_rate);
    LoudnessNormalizer(LoudnessNormalizer&&) noexcept;
    LoudnessNormalizer& operator=(LoudnessNormalizer&&) noexcept;
    ~LoudnessNormalizer();

    std::vector<float> normalize_loudness(const std::vector<float>& samples);
    void normalize_in_place(std::vector<float>& samples);
    float gain() const { return gain_; }

    static constexpr float TARGET_LUFS = -23.0f;
    static constexpr float PEAK_CEILING = 0.8912509f;

private:
    LoudnessNormalizer(void* meter, std::uint32_t sample_rate);
    void feed_meter();

    void* meter_ = nullptr;  // the ebur128 meter
    TruePeakLimiter limiter_;
    std::vector<float> pending_;
    float gain_ = 1.0f;
};

}  // namespace qv::audio::transcription
