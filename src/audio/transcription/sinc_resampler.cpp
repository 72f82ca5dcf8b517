/*
 * Changes the sample rate of a mono float stream, block by block, with a windowed sinc filter.
 * create() checks the parameters and tabulates the filter at finely spaced fractional positions;
 * where the ratio allows it, it also derives one finished kernel for each position that can occur.
 * process_into() puts each block behind the last sinc_len samples of the earlier ones and writes
 * an output sample for each step of the read position. That position and the history carry over
 * between calls, so an instance serves one stream and its blocks must arrive in order.
 */
#include "audio/transcription/sinc_resampler.hpp"

#include <cmath>
#include <numbers>

namespace qv::audio::transcription {

namespace {

double blackman_harris(double x) {  // x in [0, 1]
    using std::numbers::pi;
    return 0.35875 - 0.48829 * std::cos(2 * pi * x) + 0.14128 * std::cos(4 * pi * x) -
           0.01168 * std::cos(6 * pi * x);
}

double sinc(double x) {
    // At zero the quotient would be 0/0; the limit is 1.
    if (std::abs(x) < 1e-12) return 1.0;
    double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

constexpr std::size_t MAX_PHASES = 320;

// Dot product of n taps (a multiple of 8). Eight independent partial sums let the compiler use vector
// lanes; a wider-vector clone is picked at load time where the processor has one.
__attribute__((target_clones("avx2", "default"))) float dot(const float* a, const float* b, std::size_t n) {
    // The loop takes eight values at a time, so a length that is no multiple of 8 would read past
    // both arrays; create() refuses such a sinc_len.
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (std::size_t j = 0; j < n; j += 8)
        for (std::size_t l = 0; l < 8; ++l) acc[l] += a[j + l] * b[j + l];
    return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

}  // namespace

qv::expected<SincResampler, std::string> SincResampler::create(double ratio,
                                                               double max_resample_ratio_relative,
                                                               const SincParameters& params,
                                                               std::size_t chunk_size) {
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // too.
    if (!(ratio > 0.0) || !std::isfinite(ratio)) return qv::unexpected(std::string("Invalid resample ratio"));
    if (!(max_resample_ratio_relative >= 1.0))
        return qv::unexpected(std::string("Invalid maximum relative resample ratio"));
    if (chunk_size == 0) return qv::unexpected(std::string("Invalid chunk size"));
    if (params.sinc_len < 8 || params.sinc_len % 8 != 0)
        return qv::unexpected(std::string("Invalid sinc length: must be a multiple of 8"));
    if (params.oversampling_factor == 0) return qv::unexpected(std::string("Invalid oversampling factor"));
    if (!(params.f_cutoff > 0.0 && params.f_cutoff <= 1.0))
        return qv::unexpected(std::string("Invalid cutoff"));

    SincResampler r;
    r.ratio_ = ratio;
    r.chunk_size_ = chunk_size;
    r.sinc_len_ = params.sinc_len;
    r.osf_ = params.oversampling_factor;
    r.interp_ = params.interpolation;
    // When reducing the rate the cut-off follows the output's Nyquist frequency.
    const double fc = ratio >= 1.0 ? params.f_cutoff : params.f_cutoff * ratio;
    const std::size_t n = r.sinc_len_;
    // Row r holds the filter for the fraction (r - 1) / osf. The cubic interpolation reads one row
    // before its phase and two after it, so the table has to extend past both ends of the range 0
    // to 1.
    const std::size_t rows = r.osf_ + 4;
    r.table_.assign(rows * n, 0.0f);
    const double half = static_cast<double>(n / 2);
    for (std::size_t row = 0; row < rows; ++row) {
        const double frac = (static_cast<double>(row) - 1.0) / static_cast<double>(r.osf_);
        double sum = 0.0;
        std::vector<double> h(n);
        for (std::size_t j = 0; j < n; ++j) {
            // Distance of tap j from the output position.
            const double d = static_cast<double>(j) - half + 1.0 - frac;
            const double x = (d + half) / static_cast<double>(n);  // window position
            double w = 0.0;
            // Rows for fractions below 0 or above 1 push an end tap outside the window; it gets
            // weight zero.
            if (x >= 0.0 && x <= 1.0) {
                w = blackman_harris(x);
                w *= w;
            }
            // With a cutoff of 0.95 and a ratio of 1/3, fc is about 0.317, which removes what the
            // lower output rate cannot carry.
            h[j] = fc * sinc(fc * d) * w;
            sum += h[j];
        }
        // Dividing by the sum makes the taps of each row add up to 1, so a constant input keeps
        // its level at every fraction.
        for (std::size_t j = 0; j < n; ++j)
            r.table_[row * n + j] = static_cast<float>(sum != 0.0 ? h[j] / sum : 0.0);
    }
    // The first sinc_len places are history, silent at the start; the block follows them.
    r.work_.assign(n + chunk_size, 0.0f);
    // Positions are indexes into work_. Starting at half gives the first window its full length
    // within the buffer, and the first input sample, at index sinc_len, comes out half a filter
    // length late.
    r.pos_ = half;
    // Looks for the smallest p for which p outputs span a whole number of input samples. For 44100
    // to 16000 Hz that is p = 160 with 441 inputs, so each output advances by 441/160 of a sample.
    // Counting in units of 1/p keeps the position in integers, free of rounding drift.
    for (std::size_t p = 1; p <= MAX_PHASES; ++p) {
        const double q = static_cast<double>(p) / ratio;
        if (std::abs(q - std::round(q)) < 1e-9 * q && std::round(q) >= 1.0) {
            r.phases_ = p;
            r.step_q_ = static_cast<std::uint64_t>(std::round(q));
            r.ipos_ = static_cast<std::uint64_t>(n / 2) * p;
            // Needs table_, osf_, interp_ and phases_ in place, since it runs the ordinary
            // interpolation.
            r.build_phase_kernels();
            break;
        }
    }
    return r;
}

float SincResampler::tap_sum(const float* window, std::size_t row) const {
    return dot(window, &table_[row * sinc_len_], sinc_len_);
}

// Expects frac in [0, 1). With osf 128 and frac 0.3, p is 38.4, so row 39 and its neighbours are
// blended with t = 0.4.
float SincResampler::interpolate_row(const float* window, double frac) const {
    const double p = frac * static_cast<double>(osf_);
    const auto ip = static_cast<std::size_t>(p);
    const float t = static_cast<float>(p - static_cast<double>(ip));
    const std::size_t row = ip + 1;  // phase ip lives in row ip+1
    if (interp_ == SincInterpolation::Linear) {
        const float a = tap_sum(window, row);
        const float b = tap_sum(window, row + 1);
        return a + (b - a) * t;
    }
    const float ym1 = tap_sum(window, row - 1);
    const float y0 = tap_sum(window, row);
    const float y1 = tap_sum(window, row + 1);
    const float y2 = tap_sum(window, row + 2);
    // Catmull-Rom cubic through four neighbouring phases.
    const float c1 = 0.5f * (y1 - ym1);
    const float c2 = ym1 - 2.5f * y0 + 2.0f * y1 - 0.5f * y2;
    const float c3 = 0.5f * (y2 - ym1) + 1.5f * (y0 - y1);
    return ((c3 * t + c2) * t + c1) * t + y0;
}

// Costs phases times sinc_len interpolations once, after which each output takes a single dot
// product instead of two or four.
void SincResampler::build_phase_kernels() {
    // The interpolation is linear in the window, so a phase's kernel is the interpolation applied to
    // unit impulses: one pass per tap position.
    const std::size_t n = sinc_len_;
    phase_kernels_.assign(phases_ * n, 0.0f);
    std::vector<float> impulse(n, 0.0f);
    for (std::size_t r = 0; r < phases_; ++r) {
        const double frac = static_cast<double>(r) / static_cast<double>(phases_);
        for (std::size_t j = 0; j < n; ++j) {
            impulse[j] = 1.0f;
            phase_kernels_[r * n + j] = interpolate_row(impulse.data(), frac);
            // Reset before the next tap, or the following kernels would sum several impulses.
            impulse[j] = 0.0f;
        }
    }
}

qv::expected<void, std::string> SincResampler::process_into(const float* in, std::size_t len,
                                                            std::vector<float>& out) {
    // Refused before anything changes, so the stream can go on with a correct block; a shorter
    // last block has to be padded by the caller.
    if (len != chunk_size_)
        return qv::unexpected("Wrong number of input frames: expected " + std::to_string(chunk_size_) +
                              ", got " + std::to_string(len));
    const std::size_t n = sinc_len_;
    const std::size_t half = n / 2;
    std::copy(in, in + len, work_.begin() + static_cast<std::ptrdiff_t>(n));
    out.reserve(out.size() + static_cast<std::size_t>(static_cast<double>(len) * ratio_) + 2);
    if (phases_ != 0) {
        const std::uint64_t p = phases_;
        // The window reaches half samples past its base. Stopping at chunk_size + half keeps its
        // last tap on the final sample of work_.
        const std::uint64_t end = static_cast<std::uint64_t>(chunk_size_ + half) * p;
        while (ipos_ < end) {
            const std::size_t base = static_cast<std::size_t>(ipos_ / p);
            const std::size_t phase = static_cast<std::size_t>(ipos_ % p);
            // The base is at least half, so this index never falls below 1.
            const float* window = &work_[base + 1 - half];
            const float* k = &phase_kernels_[phase * n];
            out.push_back(dot(window, k, n));
            ipos_ += step_q_;
        }
        // The samples move down by one block below, so the position moves with them. As the loop
        // ended at or beyond chunk_size + half, it stays at or above half.
        ipos_ -= static_cast<std::uint64_t>(chunk_size_) * p;
    } else {
        const double step = 1.0 / ratio_;
        const double end = static_cast<double>(chunk_size_ + half);
        while (pos_ < end) {
            const double fl = std::floor(pos_);
            const auto base = static_cast<std::size_t>(fl);
            // Without a repeating set of phases, the fraction is interpolated anew for each
            // output.
            out.push_back(interpolate_row(&work_[base + 1 - half], pos_ - fl));
            pos_ += step;
        }
        pos_ -= static_cast<double>(chunk_size_);
    }
    // Keep the last sinc_len samples as the history of the next block.
    std::copy(work_.end() - static_cast<std::ptrdiff_t>(n), work_.end(), work_.begin());
    return {};
}

qv::expected<std::vector<float>, std::string> SincResampler::process(const std::vector<float>& in) {
    std::vector<float> out;
    auto r = process_into(in.data(), in.size(), out);
    if (!r) return qv::unexpected(r.error());
    return out;
}

}  // namespace qv::audio::transcription
