/*
 * Checks the audio steps ahead of transcription with generated signals whose correct results can
 * be calculated: mono folding, a high-pass filter, sample-rate conversion and loudness
 * normalization. Resampled tones are judged by fitting a sine and comparing it with what is left
 * over, and the normalized noise is measured by libebur128. The filter, resampler and normalizer
 * keep state between calls, so several tests feed them block by block and skip the start-up
 * samples before measuring.
 */
#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "audio/transcription/audio_processing.hpp"

using namespace qv::audio::transcription;

namespace {

// The phase is computed from the index in double precision instead of being accumulated, so long
// signals do not drift. The default amplitude of 0.5 gives an RMS of about 0.354.
std::vector<float> sine(double freq, double rate, std::size_t n, double amp = 0.5) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] =
            static_cast<float>(amp * std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / rate));
    return v;
}

// Least-squares fit of a sine at `freq`; returns the SNR of the fit against the residual in dB.
double sine_snr_db(const std::vector<float>& x, std::size_t from, std::size_t to, double freq, double rate) {
    // Sums for the normal equations of x = a*sin + b*cos. Fitting both terms leaves phase and gain
    // free, so a resampler's delay does not count as noise.
    double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
    for (std::size_t i = from; i < to; ++i) {
        double t = 2 * std::numbers::pi * freq * static_cast<double>(i) / rate;
        double s = std::sin(t), c = std::cos(t);
        ss += s * s, cc += c * c, sc += s * c, xs += x[i] * s, xc += x[i] * c;
    }
    // Solves the two equations by Cramer's rule. Over many cycles ss and cc approach n/2 and sc
    // approaches 0, so the determinant is near n*n/4; a range much shorter than a cycle would
    // bring it close to zero.
    double det = ss * cc - sc * sc;
    double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
    double sig = 0, noise = 0;
    for (std::size_t i = from; i < to; ++i) {
        double t = 2 * std::numbers::pi * freq * static_cast<double>(i) / rate;
        double fit = a * std::sin(t) + b * std::cos(t);
        sig += fit * fit;
        noise += (x[i] - fit) * (x[i] - fit);
    }
    // A ratio of powers, hence the factor 10: 60 dB means that the residual holds one millionth of
    // the fitted sine's power.
    return 10 * std::log10(sig / noise);
}

}  // namespace

TEST(AudioToMono, FoldsFirstTwoChannels) {
    // Each frame becomes the mean of its pair: (0.2 + 0.4) / 2 = 0.3 and (-1 + 1) / 2 = 0.
    EXPECT_EQ(audio_to_mono({0.2f, 0.4f, -1.0f, 1.0f}, 2), (std::vector<float>{0.3f, 0.0f}));
    EXPECT_EQ(audio_to_mono({1, 0, 0, 1, 1, 1, 0, 0}, 2), (std::vector<float>{0.5f, 0.5f, 1.0f, 0.0f}));
    // Six channels: only the first two count.
    EXPECT_EQ(audio_to_mono({0.2f, 0.4f, 9, 9, 9, 9}, 6), (std::vector<float>{0.3f}));
    EXPECT_EQ(audio_to_mono({0.1f, -0.7f}, 1), (std::vector<float>{0.1f, -0.7f}));
}

// For a first-order high-pass, alpha is 1 / (1 + 2*pi*80/48000), about 0.98964. A constant input
// of 1 gives alpha first and then shrinks by that factor at each sample. The second call must
// continue from there; a filter that forgot its state would jump back to 0.99.
TEST(HighPassFilter, StepResponseStartsAtAlphaAndDecaysAcrossCalls) {
    HighPassFilter f(80.0f, 48000.0f);
    EXPECT_NEAR(f.alpha(), 0.9896366f, 1e-6);
    auto first = f.process(std::vector<float>(100, 1.0f));
    EXPECT_NEAR(first[0], 0.9896366f, 1e-6);
    auto second = f.process(std::vector<float>(100, 1.0f));  // state carries over
    EXPECT_LT(second[0], first[99]);
    EXPECT_GT(second[99], 0.0f);
    for (std::size_t i = 1; i < first.size(); ++i) EXPECT_LT(first[i], first[i - 1]);
}

// The ratio is output rate over input rate, so 48000/16000 = 3 is upsampling. The choice is not
// symmetric around 1: ratios 1.5 and 0.75 share a length of 384 but differ in interpolation.
TEST(Resample, ChoosesSincSettingsByRatio) {
    struct Case {
        double ratio;
        std::size_t len;
        SincInterpolation interp;
    } cases[] = {{48000.0 / 16000, 512, SincInterpolation::Cubic},
                 {1.5, 384, SincInterpolation::Cubic},
                 {48000.0 / 44100, 256, SincInterpolation::Linear},
                 {0.75, 384, SincInterpolation::Linear},
                 {0.5, 512, SincInterpolation::Cubic},
                 {16000.0 / 48000, 512, SincInterpolation::Cubic}};
    for (const auto& c : cases) {
        auto ch = choose_sinc_parameters(c.ratio);
        EXPECT_EQ(ch.params.sinc_len, c.len) << c.ratio;
        EXPECT_EQ(ch.params.oversampling_factor, c.len) << c.ratio;
        EXPECT_EQ(ch.params.interpolation, c.interp) << c.ratio;
    }
}

TEST(Resample, WholeBlockGivesAboutLengthTimesRatio) {
    auto in = sine(440, 48000, 48000);
    auto out = resample(in, 48000, 16000);
    ASSERT_TRUE(out);
    EXPECT_NEAR(static_cast<double>(out->size()), 16000.0, 2.0);
    // Equal rates must return the samples bit for bit, and empty input is a success with empty
    // output, not an error.
    EXPECT_EQ(*resample(in, 48000, 48000), in);
    EXPECT_TRUE(resample({}, 44100, 48000)->empty());
    // A resampler that cannot be built leaves resample_audio's input unchanged.
    EXPECT_FALSE(resample(in, 0, 48000));
    EXPECT_EQ(resample_audio(in, 0, 48000), in);
}

// Each block of 512 should yield about 557.28 samples. Dropping the fraction every time would lose
// some 56 samples over 200 blocks, far outside the tolerance of 2 on the total, so the position
// must carry over between blocks.
TEST(SincResampler, KeepsA1kHzSineThrough44100To48000InBlocks) {
    const std::size_t block = 512;
    auto ch = choose_sinc_parameters(48000.0 / 44100.0);
    auto r = SincResampler::create(48000.0 / 44100.0, 2.0, ch.params, block);
    ASSERT_TRUE(r);
    auto in = sine(1000, 44100, block * 200);
    std::vector<float> out;
    for (std::size_t i = 0; i < in.size(); i += block) {
        // process_into appends to `out`, so growth is measured against the size before the call.
        std::size_t before = out.size();
        ASSERT_TRUE(r->process_into(&in[i], block, out));
        EXPECT_GT(out.size(), before) << "every block yields output";
    }
    EXPECT_NEAR(static_cast<double>(out.size()), static_cast<double>(in.size()) * 48000.0 / 44100.0, 2.0);
    // Skip the start-up (history of silence); the fit is at exactly 1 kHz on the 48 kHz grid.
    EXPECT_GT(sine_snr_db(out, 2000, out.size(), 1000, 48000), 60.0);
    // A block of the wrong length is refused.
    std::vector<float> tmp;
    EXPECT_FALSE(r->process_into(in.data(), 100, tmp));
}

TEST(SincResampler, DownsamplingKeepsInBandToneAndRejectsAliases) {
    auto ch = choose_sinc_parameters(16000.0 / 48000.0);
    auto r = SincResampler::create(16000.0 / 48000.0, 2.0, ch.params, 512);
    ASSERT_TRUE(r);
    auto tone = sine(1000, 48000, 512 * 120);
    // Without filtering, this tone would fold to 16 - 12 = 4 kHz, well inside the output band.
    auto alias = sine(12000, 48000, 512 * 120);  // above the 8 kHz output Nyquist
    std::vector<float> out_tone, out_alias;
    for (std::size_t i = 0; i < tone.size(); i += 512) {
        ASSERT_TRUE(r->process_into(&tone[i], 512, out_tone));
    }
    // A new resampler, so that no history of the 1 kHz tone leaks into the alias measurement.
    auto r2 = SincResampler::create(16000.0 / 48000.0, 2.0, ch.params, 512);
    for (std::size_t i = 0; i < alias.size(); i += 512)
        ASSERT_TRUE(r2->process_into(&alias[i], 512, out_alias));
    EXPECT_GT(sine_snr_db(out_tone, 1000, out_tone.size(), 1000, 16000), 60.0);
    double e = 0;
    for (std::size_t i = 1000; i < out_alias.size(); ++i) e += out_alias[i] * out_alias[i];
    double rms = std::sqrt(e / static_cast<double>(out_alias.size() - 1000));
    // The input's RMS is 0.5 / sqrt(2) = 0.354, so the limit is about 0.00035; an amplitude ratio
    // of 0.001 is -60 dB.
    EXPECT_LT(rms, 0.5 / std::sqrt(2.0) * 1e-3);  // at least 60 dB down
}

TEST(LoudnessNormalizer, DelaysByTenMillisecondsAndClipsAtCeiling) {
    auto n = LoudnessNormalizer::create(1, 48000);
    ASSERT_TRUE(n);
    // Longer than the 480 samples that make 10 ms at 48 kHz, so the first inputs emerge within
    // this one call.
    std::vector<float> in(500, 0.0f);
    in[0] = 0.95f;
    in[1] = -0.95f;
    in[2] = 0.5f;
    auto out = n->normalize_loudness(in);
    ASSERT_EQ(out.size(), in.size());
    for (int i = 0; i < 479; ++i) ASSERT_EQ(out[i], 0.0f) << i;
    // in[0] comes out at index 479. Both 0.95 peaks are held to the ceiling with their signs kept,
    // while 0.5 passes unchanged, which also shows that the gain is still 1.
    EXPECT_FLOAT_EQ(out[479], LoudnessNormalizer::PEAK_CEILING);
    EXPECT_FLOAT_EQ(out[480], -LoudnessNormalizer::PEAK_CEILING);
    EXPECT_FLOAT_EQ(out[481], 0.5f);
    // Silence gives no finite loudness, so the gain stays 1.
    auto quiet = LoudnessNormalizer::create(1, 48000);
    quiet->normalize_loudness(std::vector<float>(48000, 0.0f));
    EXPECT_EQ(quiet->gain(), 1.0f);
}

TEST(LoudnessNormalizer, BringsPinkNoiseToMinus23Lufs) {
    // Pink noise (Paul Kellet's filter) well below the target.
    std::mt19937 rng(7);
    std::normal_distribution<float> white(0.0f, 1.0f);
    float b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    std::vector<float> pink(48000 * 30);
    for (auto& s : pink) {
        float w = white(rng);
        b0 = 0.99886f * b0 + w * 0.0555179f;
        b1 = 0.99332f * b1 + w * 0.0750759f;
        b2 = 0.96900f * b2 + w * 0.1538520f;
        b3 = 0.86650f * b3 + w * 0.3104856f;
        b4 = 0.55000f * b4 - w * 0.5329522f;
        b5 = -0.7616f * b5 - w * 0.0168980f;
        s = (b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362f) * 0.005f;
        // Updated after the sum, so each output uses the b6 of the previous white sample; moving
        // this line up would change the spectrum.
        b6 = w * 0.115926f;
    }
    auto n = LoudnessNormalizer::create(1, 48000);
    ASSERT_TRUE(n);
    std::vector<float> out;
    for (std::size_t i = 0; i < pink.size(); i += 441) {  // odd-sized device buffers
        // The end is clamped because 1,440,000 samples are not a multiple of 441; the last block
        // holds 135.
        std::vector<float> blk(pink.begin() + static_cast<std::ptrdiff_t>(i),
                               pink.begin() + static_cast<std::ptrdiff_t>(std::min(i + 441, pink.size())));
        auto o = n->normalize_loudness(blk);
        out.insert(out.end(), o.begin(), o.end());
    }
    // Shows that the noise really was raised, so reaching the target below is not owed to an input
    // that was already loud enough.
    EXPECT_GT(n->gain(), 1.5f);
    // The integrated-loudness mode is required for the global reading taken below.
    ebur128_state* m = ebur128_init(1, 48000, EBUR128_MODE_I);
    // Measure the second half, once the integrated loudness has settled.
    ebur128_add_frames_float(m, out.data() + out.size() / 2, out.size() / 2);
    double lufs = 0;
    ebur128_loudness_global(m, &lufs);
    ebur128_destroy(&m);
    EXPECT_NEAR(lufs, -23.0, 1.0);
}
