#include "audio/diarization/speaker_timeline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv::audio::diarization {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

SpeakerTimeline timeline_with(const std::vector<Segment>& segments, double through = 1000) {
    SpeakerTimeline t("system");
    for (const auto& s : segments) t.add_segment(s);
    t.record_progress(through);
    return t;
}

TEST(SpeakerTimeline, ProgressOnlyRisesAndBoundsResolution) {
    SpeakerTimeline t("system");
    EXPECT_TRUE(t.is_finalized(0));
    EXPECT_FALSE(t.is_finalized(0.5));
    EXPECT_FALSE(t.is_finalized(NAN));
    for (double bad : {static_cast<double>(NAN), INF, -1.0}) t.record_progress(bad);
    EXPECT_EQ(t.finalized_through(), 0);
    t.record_progress(7);
    t.record_progress(5);
    EXPECT_EQ(t.finalized_through(), 7);

    t.add_segment({0, 10, "1", 0.9f});
    EXPECT_FALSE(t.resolve(2, 7.5).has_value());
    EXPECT_EQ(t.resolve(2, 7), "system:S1");
}

TEST(SpeakerTimeline, SpanSharesDecideTheSpeaker) {
    struct Case {
        const char* name;
        std::vector<Segment> segments;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"uncovered time does not dilute", {{8, 10, "2", 0.9f}}, "system:S2"},
        {"six against four seconds", {{0, 6, "1", 0.9f}, {6, 10, "2", 0.9f}}, "system:S1"},
        {"five against five", {{0, 5, "1", 0.9f}, {5, 10, "2", 0.9f}}, std::nullopt},
        {"equal-confidence overlap counts for nobody", {{0, 6, "1", 0.8f}, {4, 10, "2", 0.8f}}, std::nullopt},
        {"higher confidence wins the overlap", {{0, 6, "1", 0.9f}, {4, 10, "2", 0.8f}}, "system:S1"},
        {"an unknown cover counts for nobody",
         {{0, 4, "1", 0.9f}, {0, 10, "system:unknown", 0.9f}},
         std::nullopt},
        {"prefixed identifier keeps one S", {{0, 10, "S3", 0.9f}}, "system:S3"},
        {"invalid segments are ignored",
         {{0, 10, "1", 1.5f}, {0, 10, "  ", 0.5f}, {0, 10, "2", 0.5f}},
         "system:S2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(timeline_with(c.segments).resolve(0, 10), c.expected) << c.name;
    }
    EXPECT_FALSE(speaker_for_span({{0, 10, "1", 1}}, 5, 5).has_value());
    EXPECT_FALSE(speaker_for_span({{0, 10, "1", 1}}, -1, 5).has_value());
}

TEST(SpeakerTimeline, InsertionKeepsStartOrderAndTheCap) {
    SpeakerTimeline t("mic");
    t.add_segment({5, 6, "a", 1});
    t.add_segment({1, 2, "b", 1});
    t.add_segment({5, 7, "c", 1});
    const auto s = t.segments();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].speaker, "b");
    EXPECT_EQ(s[1].speaker, "a");
    EXPECT_EQ(s[2].speaker, "c");

    SpeakerTimeline full("mic");
    for (std::size_t i = 0; i < SpeakerTimeline::MAX_SEGMENTS; ++i) {
        full.add_segment({10.0 + static_cast<double>(i), 11.0 + static_cast<double>(i), "1", 1});
    }
    full.add_segment({0, 1, "early", 1});
    EXPECT_EQ(full.segments().front().t0, 10.0);
    full.add_segment({1e6, 1e6 + 1, "late", 1});
    EXPECT_EQ(full.segments().size(), SpeakerTimeline::MAX_SEGMENTS);
    EXPECT_EQ(full.segments().front().t0, 11.0);
    EXPECT_EQ(full.segments().back().speaker, "late");
}

TEST(SpeakerTimeline, VoiceFramesNeedOneConfidentSpeaker) {
    const std::vector<Interval> frames{{0, 1}, {1, 2}, {3, 4}};  // voiced 0-2 and 3-4 s after ws
    const auto coverage = [&](double end) {
        return timeline_with({{10, end, "1", 0.8f}}).resolve_for_voice_frames(10, 15, frames);
    };
    // Voiced time is 3 s: 2.7 s covered is 90%, 2.67 s is 89%.
    EXPECT_EQ(coverage(13.7), "system:S1");
    EXPECT_FALSE(coverage(13.67).has_value());

    EXPECT_FALSE(timeline_with({{10, 15, "1", 0.8f}, {14.5, 15, "2", 0.1f}})
                     .resolve_for_voice_frames(10, 15, frames)
                     .has_value());
    EXPECT_FALSE(
        timeline_with({{10, 15, "1", 0.8f}}).resolve_for_voice_frames(10, 15, {{0, 5.0001}}).has_value());
    EXPECT_EQ(timeline_with({{10, 15, "1", 0.8f}}).resolve_for_voice_frames(10, 15, {{0, 5.0000005}}),
              "system:S1");
    EXPECT_FALSE(
        timeline_with({{10, 15, "1", 0.8f}}, 14).resolve_for_voice_frames(10, 15, frames).has_value());

    EXPECT_EQ(merge_intervals({{3, 4}, {0, 1}, {1, 2}, {1.5, 1.7}}), (std::vector<Interval>{{0, 2}, {3, 4}}));
}

}  // namespace
}  // namespace qv::audio::diarization
