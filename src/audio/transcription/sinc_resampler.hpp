#pragma once
// A windowed-sinc resampler with fixed input blocks. Every block yields its share of output at once
// (about block length x ratio samples): the filter history starts as silence, so output is delayed by
// half the sinc length in input samples but nothing is held back until a later block.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/expected.hpp"

namespace qv::audio::transcription {

enum class SincInterpolation { Linear, Cubic };

struct SincParameters {
    std::size_t sinc_len = 256;             // taps per output sample
    double f_cutoff = 0.95;                 // relative to the lower Nyquist frequency
    std::size_t oversampling_factor = 256;  // sub-sample phases of the tabulated kernel
    SincInterpolation interpolation = SincInterpolation::Linear;
    // The window is always the squared Blackman-Harris window.
};

class SincResampler {
public:
    // ratio = output rate / input rate. Fails for a ratio, block length or kernel it cannot use.
    static qv::expected<SincResampler, std::string> create(double ratio, double max_resample_ratio_relative,
                                                           const SincParameters& params,
                                                           std::size_t chunk_size);

    // Resamples exactly one block of chunk_size() samples and appends the result to out.
    qv::expected<void, std::string> process_into(const float* in, std::size_t len, std::vector<float>& out);
    qv::expected<std::vector<float>, std::string> process(const std::vector<float>& in);

    std::size_t chunk_size() const { return chunk_size_; }
    double ratio() const { return ratio_; }
    // Delay of the output against the input, in input samples.
    double delay_input_samples() const { return static_cast<double>(sinc_len_ / 2); }

private:
    SincResampler() = default;
    float tap_sum(const float* window, std::size_t row) const;

    double ratio_ = 1.0;
    std::size_t chunk_size_ = 0;
    std::size_t sinc_len_ = 0;
    std::size_t osf_ = 0;
    SincInterpolation interp_ = SincInterpolation::Linear;
    // Kernel tables for phases -1 .. osf+2 (osf_+4 rows of sinc_len_ taps), row r = phase r-1.
    std::vector<float> table_;
    std::vector<float> work_;  // history (sinc_len_) followed by the current block
    double pos_ = 0.0;         // next output position in work_ coordinates
    // When the ratio is P/Q with a small P, output positions fall on P sub-sample phases only: their
    // kernels are interpolated once, and the position is kept exactly in 1/P input samples.
    std::size_t phases_ = 0;            // P, or 0 for the general path
    std::uint64_t step_q_ = 0;          // Q
    std::uint64_t ipos_ = 0;            // next output position in 1/P input samples
    std::vector<float> phase_kernels_;  // P rows of sinc_len_ taps
    void build_phase_kernels();
    float interpolate_row(const float* window, double frac) const;
};

}  // namespace qv::audio::transcription
