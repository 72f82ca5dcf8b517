// Cutting overlong speech segments at quiet points before recognition.
#include <gtest/gtest.h>

#include <numeric>

#include "audio/common.hpp"

namespace qv::audio::common {
namespace {

constexpr std::size_t M = MAX_SEGMENT_SAMPLES;

vad::SpeechSegment segment(std::vector<float> samples, double start_ms, double end_ms) {
    vad::SpeechSegment s;
    s.samples = std::move(samples);
    s.start_ms = start_ms;
    s.end_ms = end_ms;
    s.confidence = 0.75f;
    s.speech_end_ms = end_ms - 5;
    s.detected_at_ms = end_ms + 100;
    return s;
}

// Every sample once, in order, and no empty piece.
void expect_partition(const vad::SpeechSegment& in, const std::vector<vad::SpeechSegment>& pieces) {
    std::vector<float> joined;
    for (const auto& p : pieces) {
        EXPECT_FALSE(p.samples.empty());
        joined.insert(joined.end(), p.samples.begin(), p.samples.end());
    }
    EXPECT_EQ(joined, in.samples);
    EXPECT_EQ(pieces.back().end_ms, in.end_ms);
}

TEST(SplitSegmentAtSilence, SegmentsUpToTheMaximumComeBackAsAnExactCopy) {
    const auto in = segment(std::vector<float>(M, 0.3f), 1000, 26000);
    const auto pieces = split_segment_at_silence(in, M);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].samples, in.samples);
    EXPECT_EQ(pieces[0].speech_end_ms, in.speech_end_ms);
    EXPECT_EQ(pieces[0].detected_at_ms, in.detected_at_ms);
}

TEST(SplitSegmentAtSilence, CutsFollowTheQuietestWindowOrRunOneSecondPastIt) {
    std::vector<float> speech_with_gap(2 * M, 0.5f);
    // A quiet 200 ms stretch 1 s after the target: the cut lands in the middle of its quietest window.
    std::fill(speech_with_gap.begin() + 416000, speech_with_gap.begin() + 419200, 0.001f);
    const struct {
        const char* name;
        std::vector<float> samples;
        std::vector<std::size_t> lengths;
    } cases[] = {
        // Silent everywhere: the first window of the range (352000) wins, cut at its middle.
        {"M + 1 zeros", std::vector<float>(M + 1, 0.0f), {352800, M + 1 - 352800}},
        // Loud everywhere: the first window holds the best level; the piece runs 1 s past its middle.
        {"M + 1 samples of 0.5", std::vector<float>(M + 1, 0.5f), {368800, M + 1 - 368800}},
        {"a quiet stretch after the target", speech_with_gap, {416800, 2 * M - 416800}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const double end_ms = static_cast<double>(c.samples.size()) / 16.0;
        const auto in = segment(c.samples, 500, 500 + end_ms);
        const auto pieces = split_segment_at_silence(in, M);
        std::vector<std::size_t> lengths;
        for (const auto& p : pieces) lengths.push_back(p.samples.size());
        EXPECT_EQ(lengths, c.lengths);
        expect_partition(in, pieces);
        // Times interpolate over the span; the next piece starts where this one ends.
        const double per_sample = end_ms / static_cast<double>(c.samples.size());
        EXPECT_DOUBLE_EQ(pieces[0].start_ms, 500);
        EXPECT_DOUBLE_EQ(pieces[0].end_ms, 500 + per_sample * static_cast<double>(lengths[0]));
        EXPECT_DOUBLE_EQ(pieces[1].start_ms, pieces[0].end_ms);
        for (const auto& p : pieces) {
            EXPECT_EQ(p.confidence, 0.75f);
            EXPECT_FALSE(p.speech_end_ms.has_value());
            EXPECT_EQ(p.detected_at_ms, p.end_ms);
        }
    }
}

TEST(SplitSegmentAtSilence, LongLoudSegmentsNeverGivePiecesAboveTheBound) {
    const auto in = segment(std::vector<float>(5 * M + 12345, 0.4f), 0, 5 * M / 16.0);
    const auto pieces = split_segment_at_silence(in, M);
    EXPECT_GT(pieces.size(), 4u);
    for (const auto& p : pieces) EXPECT_LE(p.samples.size(), M + 63200);
    expect_partition(in, pieces);
}

}  // namespace
}  // namespace qv::audio::common
