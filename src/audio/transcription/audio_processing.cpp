/*
 * Converts and levels float audio through mono folding, high-pass filtering, resampling and
 * loudness normalisation. Folding and resampling keep nothing between calls, but the filter and
 * the normaliser carry state, so one stream must pass through one instance in order. The
 * normaliser meters its input in blocks of 512 samples, derives a gain from the loudness so far
 * and sends the scaled samples through the limiter, which delays them.
 */
#include "audio/transcription/audio_processing.hpp"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "util/log.hpp"

namespace qv::audio::transcription {

namespace {
constexpr std::string_view TARGET = "app_lib::audio::transcription::audio_processing";
constexpr std::size_t METER_BLOCK = 512;
void destroy_meter(void* m) {
    auto* st = static_cast<ebur128_state*>(m);
    // The null check lets a moved-from normaliser, whose meter is null, be destroyed or assigned
    // to.
    if (st) ebur128_destroy(&st);
}
}  // namespace

std::vector<float> audio_to_mono(const float* samples, std::size_t len, std::uint16_t channels) {
    if (channels <= 1) return std::vector<float>(samples, samples + len);
    const std::size_t used = std::min<std::size_t>(channels, 2);
    const float div = static_cast<float>(used);
    std::vector<float> out;
    out.reserve(len / channels + 1);
    for (std::size_t i = 0; i < len; i += channels) {
        // For stereo input 0.2, 0.4, 0.6 the first frame gives 0.3; the last has one sample left,
        // so k is 1 and the result is 0.6 / 2 = 0.3.
        const std::size_t k = std::min(used, len - i);
        float sum = 0.0f;
        for (std::size_t c = 0; c < k; ++c) sum += samples[i + c];
        out.push_back(sum / div);
    }
    return out;
}

HighPassFilter::HighPassFilter(float cutoff_hz, float sample_rate)
    : sample_rate_(sample_rate), cutoff_(cutoff_hz) {
    qv::log::info(TARGET, "Initializing high-pass filter: cutoff={}Hz @ {}Hz", cutoff_hz, sample_rate);
    const float rc = 1.0f / (2.0f * std::numbers::pi_v<float> * cutoff_);
    const float dt = 1.0f / sample_rate_;
    // A cutoff of 80 Hz at 48000 Hz gives rc ≈ 0.001989, dt ≈ 0.0000208 and alpha ≈ 0.990. Both
    // rates must be above zero.
    alpha_ = rc / (rc + dt);
}

void HighPassFilter::process_in_place(std::vector<float>& samples) {
    for (float& x : samples) {
        const float y = alpha_ * (prev_output_ + x - prev_input_);
        // The input has to be saved before x is overwritten with the output, as the next step
        // needs the unfiltered value. Both values persist across calls, so consecutive chunks join
        // without a jump.
        prev_input_ = x;
        prev_output_ = y;
        x = y;
    }
}

std::vector<float> HighPassFilter::process(const std::vector<float>& samples) {
    std::vector<float> out = samples;
    process_in_place(out);
    return out;
}

ResamplerChoice choose_sinc_parameters(double ratio) {
    // The tests run from the highest ratio down. 16000 to 48000 Hz is 3.0 and takes this row,
    // 44100 to 48000 is about 1.09 and takes the small upsampling row, and exactly 0.5 falls
    // through to the last.
    if (ratio >= 2.0) return {{512, 0.95, 512, SincInterpolation::Cubic}, "High-quality upsampling"};
    if (ratio >= 1.5) return {{384, 0.95, 384, SincInterpolation::Cubic}, "Moderate upsampling"};
    if (ratio > 1.0) return {{256, 0.95, 256, SincInterpolation::Linear}, "Small upsampling"};
    if (ratio > 0.5) return {{384, 0.95, 384, SincInterpolation::Linear}, "Moderate downsampling"};
    return {{512, 0.95, 512, SincInterpolation::Cubic}, "Anti-aliased downsampling"};
}

qv::expected<std::vector<float>, std::string> resample(const std::vector<float>& samples,
                                                       std::uint32_t from_rate, std::uint32_t to_rate) {
    if (samples.empty()) return std::vector<float>{};
    if (from_rate == to_rate) return samples;
    // Checked after the equal-rate shortcut, so two zero rates return the input, and before the
    // division, which needs a nonzero from_rate.
    if (from_rate == 0 || to_rate == 0) return qv::unexpected(std::string("Invalid sample rate"));
    const double ratio = static_cast<double>(to_rate) / static_cast<double>(from_rate);
    const auto choice = choose_sinc_parameters(ratio);
    qv::log::debug(TARGET, "{}: {}Hz → {}Hz (ratio: {:.2}x)", choice.label, from_rate, to_rate, ratio);
    auto r = SincResampler::create(ratio, 2.0, choice.params, samples.size());
    if (!r) return qv::unexpected(r.error());
    auto out = r->process(samples);
    if (!out) return qv::unexpected(out.error());
    qv::log::debug(TARGET, "Resampling complete: {} samples → {} samples", samples.size(), out->size());
    return out;
}

std::vector<float> resample_audio(const std::vector<float>& samples, std::uint32_t from_rate,
                                  std::uint32_t to_rate) {
    auto r = resample(samples, from_rate, to_rate);
    if (!r) {
        qv::log::debug(TARGET, "Resampling failed: {}, returning original audio", r.error());
        return samples;
    }
    return std::move(*r);
}

TruePeakLimiter::TruePeakLimiter(std::uint32_t sample_rate) {
    std::size_t len = sample_rate / 100;
    // 48000 Hz gives 480 slots. Rates below 200 Hz get a single slot, because push needs at least
    // one to write to.
    if (len < 2) len = 1;
    delay_.assign(len, 0.0f);
    gains_.assign(len, 1.0f);
}

float TruePeakLimiter::push(float y, float ceiling) {
    const float a = std::abs(y);
    delay_[pos_] = y;
    gains_[pos_] = a <= ceiling ? 1.0f : ceiling / a;
    // After the step, pos_ points at the oldest slot. With 480 slots the output lags by 479
    // samples and begins with 479 zeros; with one slot there is no lag.
    if (++pos_ == delay_.size()) pos_ = 0;
    // A scaled sample is exactly at the ceiling (the product could round just above it).
    const float g = gains_[pos_];
    return g < 1.0f ? std::copysign(ceiling, delay_[pos_]) : delay_[pos_];
}

qv::expected<LoudnessNormalizer, std::string> LoudnessNormalizer::create(std::uint32_t channels,
                                                                         std::uint32_t sample_rate) {
    // Histogram mode keeps the integrated measurement at a fixed cost over hours of audio.
    ebur128_state* st =
        ebur128_init(channels, sample_rate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_HISTOGRAM);
    if (!st)
        return qv::unexpected(std::string("Failed to create EBU R128 normalizer: could not create meter"));
    return LoudnessNormalizer(st, sample_rate);
}

LoudnessNormalizer::LoudnessNormalizer(void* meter, std::uint32_t sample_rate)
    : meter_(meter), limiter_(sample_rate) {
    pending_.reserve(METER_BLOCK);
}

LoudnessNormalizer::LoudnessNormalizer(LoudnessNormalizer&& o) noexcept
    : meter_(o.meter_), limiter_(std::move(o.limiter_)), pending_(std::move(o.pending_)), gain_(o.gain_) {
    o.meter_ = nullptr;
}

LoudnessNormalizer& LoudnessNormalizer::operator=(LoudnessNormalizer&& o) noexcept {
    if (this != &o) {
        // Frees the meter held so far before taking over the other; without the self-assignment
        // check this would destroy the meter being kept.
        destroy_meter(meter_);
        meter_ = o.meter_;
        o.meter_ = nullptr;
        limiter_ = std::move(o.limiter_);
        pending_ = std::move(o.pending_);
        gain_ = o.gain_;
    }
    return *this;
}

LoudnessNormalizer::~LoudnessNormalizer() { destroy_meter(meter_); }

void LoudnessNormalizer::feed_meter() {
    int rc = ebur128_add_frames_float(static_cast<ebur128_state*>(meter_), pending_.data(), pending_.size());
    if (rc == EBUR128_SUCCESS) {
        double loudness = 0.0;
        // Silence measures as minus infinity and fails the finite test, so the previous gain
        // stays. A loudness of -33 gives diff 10 and a gain of about 3.16; -13 gives about 0.316.
        if (ebur128_loudness_global(static_cast<ebur128_state*>(meter_), &loudness) == EBUR128_SUCCESS &&
            std::isfinite(loudness) && loudness != 0.0 && loudness < 0.0) {
            const double diff = static_cast<double>(TARGET_LUFS) - loudness;
            gain_ = std::pow(10.0f, static_cast<float>(diff) / 20.0f);
        }
    } else {
        qv::log::warn(TARGET, "Failed to add frames to EBU R128: {}", rc);
    }
    // Cleared after a failure too, since the caller tests for exactly METER_BLOCK samples and
    // would not match again if the buffer kept growing.
    pending_.clear();
}

void LoudnessNormalizer::normalize_in_place(std::vector<float>& samples) {
    for (float& x : samples) {
        // The meter gets the sample before scaling, so the gain does not influence its own
        // measurement. The 512th sample already uses the updated gain, and a shorter remainder
        // waits for the next call.
        pending_.push_back(x);
        if (pending_.size() == METER_BLOCK) feed_meter();
        x = limiter_.push(x * gain_, PEAK_CEILING);
    }
}

std::vector<float> LoudnessNormalizer::normalize_loudness(const std::vector<float>& samples) {
    std::vector<float> out = samples;
    normalize_in_place(out);
    return out;
}

}  // namespace qv::audio::transcription
