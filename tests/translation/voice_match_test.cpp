// Voice matching: the pitch analysis on tones, the matcher's decisions per speaker, and the voice a
// sentence gets from overrides, matching and the configured voice.
#include "translation/voice_match.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace qv::translation::voice_match {
namespace {

// The number of samples is cut to a whole number: 0.2 seconds at 16000 Hz give 3200.
std::vector<float> tone(double hz, double seconds, std::uint32_t rate = 16000, float amplitude = 0.3f) {
    std::vector<float> out(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
    return out;
}

std::optional<PitchEvidence> analyze(const std::vector<float>& samples, std::uint32_t rate = 16000) {
    return analyze_pitch_with_spans(samples.data(), samples.size(), rate);
}

TEST(PitchAnalysis, OneSecondOf120HzGives29FramesNear120Hz) {
    auto evidence = analyze(tone(120, 1.0));
    ASSERT_TRUE(evidence);
    // One second is 4000 samples at 4 kHz, and the last full frame starts at step 28, since (4000
    // - 313) / 128 is 28.8. Counting step 0 makes 29.
    EXPECT_EQ(evidence->frames, 29u);
    EXPECT_NEAR(evidence->median_hz, 120.0, 2.0);
    EXPECT_GT(evidence->confidence, 0.95f);
    ASSERT_EQ(evidence->spans.size(), 29u);
    // Frames of 313 samples every 128 at 4 kHz.
    EXPECT_DOUBLE_EQ(evidence->spans[0].first, 0.0);
    EXPECT_DOUBLE_EQ(evidence->spans[0].second, 313.0 / 4000.0);
    EXPECT_DOUBLE_EQ(evidence->spans[1].first, 128.0 / 4000.0);
}

TEST(PitchAnalysis, OnlyTheFirstThreeSecondsAreRead) {
    auto three = analyze(tone(220, 3.0));
    auto ten = analyze(tone(220, 10.0));
    ASSERT_TRUE(three && ten);
    // Equal counts show that the other seven seconds add no frames.
    EXPECT_EQ(three->frames, ten->frames);
    EXPECT_NEAR(ten->median_hz, 220.0, 4.0);
}

TEST(PitchAnalysis, GivesNothingWithoutUsableVoice) {
    std::vector<float> broken = tone(120, 1.0);
    // One NaN among 16000 samples is enough for the whole input to give nothing.
    broken[100] = std::nanf("");
    // The 0.2 second tone has 800 samples at 4 kHz, which makes only 4 frames. The rate of 7999
    // lies just below the limit, and its tone would otherwise be long enough.
    const struct {
        const char* name;
        std::vector<float> samples;
        std::uint32_t rate;
    } cases[] = {
        {"silence", std::vector<float>(16000, 0.0f), 16000},
        {"fewer than six frames", tone(120, 0.2), 16000},
        {"rate below 8000 Hz", tone(120, 1.0, 7999), 7999},
        {"a sample that is not finite", broken, 16000},
    };
    for (const auto& c : cases) EXPECT_FALSE(analyze(c.samples, c.rate)) << c.name;
}

// Enough frames and confidence to count, so the pitch alone decides the class.
PitchEvidence confident(float hz) { return PitchEvidence{20, hz, 0.95f, {}}; }

// The matcher keeps its state outside the fixture, so each test starts the session anew. The voice
// "configured" is a marker: getting it back means that neither an override nor matching chose one.
struct Matcher : ::testing::Test {
    void SetUp() override { begin_session("s1"); }
    std::string voice(const std::string& label, const std::string& lang, bool automatic = true,
                      const std::map<std::string, std::string>& overrides = {}) {
        return select_voice("s1", label, lang, "configured", automatic, overrides);
    }
};

TEST_F(Matcher, TwoLowTonesFromTheMicrophoneSpeakAsTheLowEnglishVoice) {
    auto evidence = analyze(tone(120, 1.0));
    observe("s1", "mic", evidence);
    EXPECT_EQ(voice("mic", "en"), "configured");  // one observation decides nothing
    // The same evidence counts again as a second observation, and two that agree settle the class.
    observe("s1", "mic", evidence);
    EXPECT_EQ(voice("mic", "en"), "am_adam");
    EXPECT_EQ(voice("mic", "fr"), "native_fr_thomas");
    EXPECT_EQ(voice("mic", "de"), "configured");  // no matched voices
    EXPECT_EQ(voice("mic", "en", false), "configured");
    // A decided class holds against later contrary evidence.
    observe("s1", "mic", confident(250));
    observe("s1", "mic", confident(250));
    EXPECT_EQ(voice("mic", "en"), "am_adam");
}

TEST_F(Matcher, AlternatingRangesAreNeverDecided) {
    // Even steps are low and odd ones high, so no two in a row agree, and after six there are
    // three of each.
    for (int i = 0; i < 6; ++i) observe("s1", "system:S1", confident(i % 2 ? 250.0f : 150.0f));
    EXPECT_EQ(voice("system:S1", "en"), "configured");
}

TEST_F(Matcher, IgnoresEvidenceThatCannotClassASpeaker) {
    // Apart from the session and label cases, the evidence misses by little: confidence 0.84, five
    // frames, or 185 Hz, which belongs to neither class.
    const struct {
        const char* name;
        std::string session, label;
        PitchEvidence evidence;
    } cases[] = {
        {"unresolved system audio", "s1", "system", confident(120)},
        {"another session", "s2", "mic", confident(120)},
        {"low confidence", "s1", "mic", PitchEvidence{20, 120, 0.84f, {}}},
        {"too few frames", "s1", "mic", PitchEvidence{5, 120, 0.95f, {}}},
        {"between the classes", "s1", "mic", confident(185)},
    };
    for (const auto& c : cases) {
        // Starting the session again drops what earlier cases observed, so cases sharing the label
        // "mic" cannot add up to a decision.
        begin_session("s1");
        observe(c.session, c.label, c.evidence);
        observe(c.session, c.label, c.evidence);
        EXPECT_EQ(voice(c.label, "en"), "configured") << c.name;
    }
    // The counterpart: a system label that names a speaker is classed after two observations, here
    // as the high Spanish voice.
    observe("s1", "system:S2", confident(300));
    observe("s1", "system:S2", confident(300));
    EXPECT_EQ(voice("system:S2", "es"), "ef_dora");
}

TEST_F(Matcher, TheSixtyFifthSpeakerIsNeverClassed) {
    // One observation each is enough to take up all 64 places, though it decides no class yet. The
    // late speaker gets no place even with two, while S63, the last one admitted, needs just one
    // more to be classed.
    for (int i = 0; i < 64; ++i) observe("s1", "system:S" + std::to_string(i), confident(120));
    observe("s1", "system:late", confident(120));
    observe("s1", "system:late", confident(120));
    EXPECT_EQ(voice("system:late", "en"), "configured");
    observe("s1", "system:S63", confident(120));
    EXPECT_EQ(voice("system:S63", "en"), "am_adam");
}

TEST_F(Matcher, AnOverrideAppliesOnlyWhenItSpeaksTheTargetLanguage) {
    observe("s1", "mic", confident(120));
    observe("s1", "mic", confident(120));
    // Keys join session and label with a colon. This French voice is passed over for English,
    // where matching decides, or the configured voice when matching is off; for French it applies
    // even with matching off.
    const std::map<std::string, std::string> french{{"s1:mic", "ff_siwis"}};
    EXPECT_EQ(voice("mic", "en", true, french), "am_adam");
    EXPECT_EQ(voice("mic", "en", false, french), "configured");
    EXPECT_EQ(voice("mic", "fr", false, french), "ff_siwis");
    // German has no matched voices, but an override can still supply one.
    EXPECT_EQ(voice("mic", "de", true, {{"s1:mic", "native_de_anna"}}), "native_de_anna");
    EXPECT_EQ(voice("mic", "en", true, {{"s2:mic", "bf_emma"}}), "am_adam");  // another session's key
}

TEST(VoiceCompatible, FollowsTheVoiceTable) {
    EXPECT_TRUE(voice_compatible("bf_emma", "en"));
    EXPECT_TRUE(voice_compatible("native_de_anna", "de"));
    EXPECT_FALSE(voice_compatible("ff_siwis", "en"));
    // The language code must match exactly: "eng" is not taken for "en".
    EXPECT_FALSE(voice_compatible("af_heart", "eng"));
    EXPECT_FALSE(voice_compatible("af_heart", "ar"));
}

}  // namespace
}  // namespace qv::translation::voice_match
