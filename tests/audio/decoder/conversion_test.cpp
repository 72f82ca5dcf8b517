// The conversion of decoded audio to what the engines take: mono, peak and clamp rules, the single
// pass, and the chunked parallel pass of long inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio/decoder.hpp"
#include "rt/data_parallel.hpp"

namespace qv::audio::decoder {
namespace {

using Report = std::pair<std::uint32_t, std::string>;

// Checks the conversion on records built in memory, so no file or codec plays a part. A table of
// tiny inputs already at 16 kHz shows mixing, peak scaling and the handling of non-finite values
// without resampling. Two long tones then sit on either side of SINGLE_PASS_MAX_SAMPLES: one
// sample above it the work is chunked and reported, exactly at it there is one pass and no report.
// Samples are interleaved, and record() divides by channels and rate, so neither may be zero.
DecodedAudio record(std::vector<float> samples, std::uint32_t rate, std::uint16_t channels) {
    DecodedAudio a;
    a.samples = std::move(samples);
    a.sample_rate = rate;
    a.channels = channels;
    a.duration_seconds = static_cast<double>(a.samples.size() / channels) / rate;
    return a;
}

TEST(Conversion, MonoLevelAndClampRulesAtSixteenKilohertz) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Worked rows: a peak of 2.0 halves every sample, so -1.0 becomes -0.5. The stereo row holds
    // the frames (0.2, 0.4) and (-1.0, 0.0), whose means are 0.3 and -0.5.
    const struct {
        const char* name;
        std::vector<float> in;
        std::uint16_t channels;
        std::vector<float> out;
    } cases[] = {
        {"in range, unchanged", {0.25f, -0.5f, 1.0f}, 1, {0.25f, -0.5f, 1.0f}},
        {"peak above 1 scales everything", {2.0f, -1.0f, 0.5f}, 1, {1.0f, -0.5f, 0.25f}},
        {"NaN and infinity become 0 and do not count as the peak", {nan, inf, 0.5f}, 1, {0.0f, 0.0f, 0.5f}},
        {"stereo gives the mean", {0.2f, 0.4f, -1.0f, 0.0f}, 2, {0.3f, -0.5f}},
        {"six channels give the mean of the first two", {0.2f, 0.4f, 1, 1, 1, 1}, 6, {0.3f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = record(c.in, 16000, c.channels);
        const auto out = a.to_whisper_format_with_progress();
        ASSERT_EQ(out.size(), c.out.size());
        // Means such as (0.2f + 0.4f) / 2 need not round to exactly 0.3f, hence a comparison
        // within a few float steps.
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.out[i]) << i;
        EXPECT_EQ(a.samples.size(), c.in.size());  // the record is left as it was
    }
}

std::vector<float> tone(std::size_t n, std::uint32_t rate) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i)
        s[i] =
            0.5f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / static_cast<float>(rate));
    return s;
}

TEST(Conversion, LongInputsAreChunkedWithTheSameResultOnAnyThreadCount) {
    constexpr std::size_t N = SINGLE_PASS_MAX_SAMPLES + 1;
    const auto a = record(tone(N, 48000), 48000, 1);

    std::vector<Report> reports;
    rt::DataParallelPool one(1), eight(8);
    const auto serial = a.to_whisper_format_with_progress(
        [&](std::uint32_t p, const std::string& m) { reports.emplace_back(p, m); }, one);
    const auto parallel = a.to_whisper_format_with_progress({}, eight);

    // Six chunks (the last a single sample), one report each.
    ASSERT_EQ(reports.size(), 6u);
    // One chunk of six is 16.67 percent: the number is cut down to 16 while the text rounds to 17.
    EXPECT_EQ(reports[0], Report(16, "Resampling audio: 17%"));
    EXPECT_EQ(reports.back(), Report(100, "Resampling audio: 100%"));
    // Exact equality on purpose: chunk borders and the order of joining must not depend on the
    // number of threads.
    EXPECT_EQ(serial, parallel);
    EXPECT_NEAR(static_cast<double>(serial.size()), N / 3.0, 64);
    for (float s : serial) ASSERT_LE(std::fabs(s), 1.0f);
    // Away from the chunk seams the output follows the tone's level.
    float peak = 0;
    // These 10000 output samples last 0.625 s, or 275 periods of 440 Hz, so some sample falls
    // close to a crest of 0.5.
    for (std::size_t i = 100000; i < 110000; ++i) peak = std::max(peak, std::fabs(serial[i]));
    EXPECT_NEAR(peak, 0.5f, 0.02f);
}

TEST(Conversion, FiveMinutesAtFortyEightKilohertzResampleInOnePassWithoutReports) {
    const auto a = record(tone(SINGLE_PASS_MAX_SAMPLES, 48000), 48000, 1);
    std::vector<Report> reports;
    const auto out = a.to_whisper_format_with_progress(
        [&](std::uint32_t p, const std::string& m) { reports.emplace_back(p, m); });
    EXPECT_TRUE(reports.empty());
    EXPECT_NEAR(static_cast<double>(out.size()), SINGLE_PASS_MAX_SAMPLES / 3.0, 64);
}

}  // namespace
}  // namespace qv::audio::decoder
