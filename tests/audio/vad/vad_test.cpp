/*
 * Checks how voice detection cuts a stream into segments, using a scripted energy detector so that
 * the boundaries can be worked out by hand. Audio is resampled to 16 kHz, gathered into frames and
 * scored in windows, and segments come out of the process calls and the final flush. The
 * confidence value tells how a segment ended: 0.85 for a cut at the length limit, 0.9 for a pause
 * or the end of speech, and 0.8 for a stream that stops in mid-speech.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "audio/vad/continuous_vad.hpp"
#include "support/scripted_vad.hpp"

using namespace qv::audio::vad;
using qv::test::append_silence;
using qv::test::append_tone;
using qv::test::energy_source;

namespace {

// The defaults are 16 kHz, 500 ms of redemption time and the scripted detector. The redemption
// time is how long silence must last before it ends the speech.
std::unique_ptr<ContinuousVadProcessor> processor(std::uint32_t rate = 16000, std::uint32_t redemption = 500,
                                                  ProbabilitySourceFactory f = energy_source()) {
    auto p = ContinuousVadProcessor::create(rate, redemption, f);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
    return std::move(*p);
}

// Feeds in blocks, then flushes; every segment in order.
std::vector<SpeechSegment> run(ContinuousVadProcessor& p, const std::vector<float>& audio,
                               std::size_t block = 1600) {
    std::vector<SpeechSegment> out;
    for (std::size_t i = 0; i < audio.size(); i += block) {
        auto r = p.process_audio(std::span<const float>(audio).subspan(i, std::min(block, audio.size() - i)));
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
        if (r) out.insert(out.end(), r->begin(), r->end());
    }
    auto f = p.flush();
    EXPECT_TRUE(f.has_value()) << (f ? "" : f.error());
    if (f) out.insert(out.end(), f->begin(), f->end());
    return out;
}

// Checks that times and samples agree: segments hold 16 kHz audio whatever the input rate, so 16
// samples make one millisecond. It also checks that segments come in time order without overlap,
// though gaps are allowed.
void expect_consistent(const std::vector<SpeechSegment>& segs) {
    for (std::size_t i = 0; i < segs.size(); ++i) {
        EXPECT_DOUBLE_EQ(segs[i].end_ms - segs[i].start_ms,
                         static_cast<double>(segs[i].samples.size()) / 16.0)
            << i;
        if (i > 0) {
            EXPECT_GE(segs[i].start_ms, segs[i - 1].end_ms)
                << "segments " << i - 1 << " and " << i << " overlap";
        }
    }
}

}  // namespace

TEST(VadResampler, PassesSixteenKilohertzAndHoldsBackUntilTwoSamplesBeyond) {
    std::vector<float> in(481);
    std::iota(in.begin(), in.end(), 0.0f);
    VadResampler same(16000);
    EXPECT_EQ(same.process(in, false), in);

    struct Case {
        std::size_t input;
        std::size_t output;
    };
    // Output k needs input up to 3k + 2. With 480 inputs the last index is 479, so k reaches 159
    // and 160 outputs appear; input 481 adds none, and two inputs give nothing yet.
    for (Case c : {Case{480, 160}, Case{481, 160}, Case{2, 0}}) {
        VadResampler r(48000);
        auto out = r.process(std::span<const float>(in).first(c.input), false);
        EXPECT_EQ(out.size(), c.output) << c.input;
        // The final call releases what was held back, which brings the total to the input length
        // divided by three, rounded up: 481 inputs give 160 and then 1 more.
        auto tail = r.process({}, true);
        EXPECT_EQ(out.size() + tail.size(), (c.input + 2) / 3) << c.input;
    }
    // Output k sits on input 3k: the mean of inputs 3k-2 .. 3k+2 of a ramp is the ramp itself.
    VadResampler r(48000);
    auto out = r.process(std::span<const float>(in).first(480), false);
    EXPECT_FLOAT_EQ(out[10], 30.0f);
}

TEST(ContinuousVad, EvenContinuousSpeechIsCutTwelveSecondsAfterItsStart) {
    std::vector<float> audio;
    append_silence(audio, 16000);
    append_tone(audio, 20 * 16000, 16000);
    append_silence(audio, 16000);
    auto p = processor();
    auto segs = run(*p, audio);
    ASSERT_GE(segs.size(), 2u);
    EXPECT_FLOAT_EQ(segs[0].confidence, 0.85f);
    EXPECT_FALSE(segs[0].speech_end_ms.has_value());
    // Twenty seconds of tone contain no pause to split at, so the first segment is cut at exactly
    // 12 s, counted from its padded start.
    EXPECT_DOUBLE_EQ(segs[0].end_ms - segs[0].start_ms, 12000.0);
    EXPECT_LE(segs[0].start_ms, 1000.0);  // the pre-speech pad reaches before the onset
    EXPECT_GE(segs[0].start_ms, 600.0);
    // The rest follows without a gap and ends with the detector's speech end.
    for (std::size_t i = 1; i < segs.size(); ++i) {
        EXPECT_FLOAT_EQ(segs[i].confidence, 0.9f);
        // Exact equality, because a cut inside running speech must neither drop nor repeat a
        // sample.
        EXPECT_DOUBLE_EQ(segs[i].start_ms, segs[i - 1].end_ms);
    }
    ASSERT_TRUE(segs.back().speech_end_ms.has_value());
    // One second of silence plus twenty of tone puts the end of speech at 21000 ms; the margin
    // covers the detector's window size.
    EXPECT_NEAR(*segs.back().speech_end_ms, 21000.0, 100.0);
    expect_consistent(segs);
}

TEST(ContinuousVad, LongSpeechSplitsInTheMiddleOfAQuietGap) {
    std::vector<float> audio;
    append_silence(audio, 16000);
    append_tone(audio, 6 * 16000, 16000);
    // The speech totals 10.2 s with the gap, less than the 12 s limit, so the split seen here is
    // due to the gap and not to the length.
    append_silence(audio, 3200);  // 200 ms, shorter than the redemption time
    append_tone(audio, 4 * 16000, 16000);
    append_silence(audio, 16000);
    auto p = processor();
    auto segs = run(*p, audio);
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_FLOAT_EQ(segs[0].confidence, 0.9f);
    EXPECT_FALSE(segs[0].speech_end_ms.has_value());
    // The gap runs from 7000 to 7200 ms, so its middle is 7100 ms and each side keeps about 100 ms
    // of quiet.
    const double gap_mid_ms = 7000.0 + 100.0;
    EXPECT_NEAR(segs[0].end_ms, gap_mid_ms, 20.0);
    EXPECT_DOUBLE_EQ(segs[1].start_ms, segs[0].end_ms);
    expect_consistent(segs);
}

TEST(ContinuousVad, SilenceEndsSpeechAndTheNextPadNeverReachesIntoIt) {
    std::vector<float> audio;
    append_silence(audio, 16000);
    append_tone(audio, 16000, 16000);
    append_silence(audio, 8800);  // 550 ms: ends the first speech
    append_tone(audio, 16000, 16000);
    append_silence(audio, 16000);
    auto p = processor();
    auto segs = run(*p, audio);
    ASSERT_EQ(segs.size(), 2u);
    for (const auto& s : segs) {
        EXPECT_FLOAT_EQ(s.confidence, 0.9f);
        ASSERT_TRUE(s.speech_end_ms.has_value());
        EXPECT_GE(*s.speech_end_ms, s.start_ms);
    }
    // The tone ends at 2000 ms. The reported speech end is that moment, not the later one when 500
    // ms of silence had confirmed it.
    EXPECT_NEAR(*segs[0].speech_end_ms, 2000.0, 60.0);
    // The second onset's pre-speech pad would reach back into the first segment.
    EXPECT_DOUBLE_EQ(segs[1].start_ms, segs[0].end_ms);
    expect_consistent(segs);
}

TEST(ContinuousVad, StreamEndingInSpeechEndsAtTheLastRealSample) {
    std::vector<float> audio;  // 48 kHz, a length that leaves a partial last frame
    append_silence(audio, 48000);
    append_tone(audio, 2 * 48000 + 1234, 48000);
    auto p = processor(48000);
    auto segs = run(*p, audio, 1024);
    ASSERT_EQ(segs.size(), 1u);
    // 145234 input samples become 48412 at 16 kHz, which is 3025.75 ms. That is 100 frames of 480
    // and 412 samples over, so the last frame is partial.
    const double real_ms = static_cast<double>((audio.size() + 2) / 3) / 16.0;
    EXPECT_FLOAT_EQ(segs[0].confidence, 0.8f);
    EXPECT_FALSE(segs[0].speech_end_ms.has_value());
    EXPECT_DOUBLE_EQ(segs[0].end_ms, real_ms);
    EXPECT_LE(segs[0].detected_at_ms, real_ms);
    // No zero padding of the last frame: the segment ends on tone samples.
    EXPECT_GT(std::abs(segs[0].samples.back()) + std::abs(segs[0].samples[segs[0].samples.size() - 2]), 0.0f);
    expect_consistent(segs);
}

TEST(ContinuousVad, PartialFramesWaitForMoreInput) {
    auto p = processor();
    std::vector<float> audio;
    append_tone(audio, 479, 16000);
    auto r = p->process_audio(audio);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(p->pending_samples(), 479u);
    EXPECT_EQ(p->processed_samples(), 0u);
    // 479 pending samples and two new ones make 481: one frame of 480 is processed and one sample
    // stays behind.
    r = p->process_audio(std::span<const float>(audio).first(2));
    EXPECT_EQ(p->pending_samples(), 1u);
    EXPECT_EQ(p->processed_samples(), 480u);
}

TEST(ContinuousVad, ErrorsAndRecovery) {
    auto zero = ContinuousVadProcessor::create(0, 500, energy_source());
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error(), "VAD input sample rate must be positive");

    // The reason given by the factory must survive, behind a prefix that says which step failed.
    auto broken = ContinuousVadProcessor::create(
        16000, 500, []() -> qv::expected<std::unique_ptr<SpeechProbabilitySource>, std::string> {
            return qv::unexpected(std::string("no model"));
        });
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error(), "Failed to create VAD session: no model");

    // The detector is scripted to fail on its first window and to work after that.
    auto p = processor(16000, 500, energy_source(0.01f, {0}));
    std::vector<float> audio;
    append_tone(audio, 1024, 16000);
    auto r = p->process_audio(std::span<const float>(audio).first(480));  // no window completes yet
    ASSERT_TRUE(r.has_value());
    // The first 480 samples do not fill a window of 512; these bring the total to 960, so the
    // first window is scored here and the failure surfaces in this call.
    r = p->process_audio(std::span<const float>(audio).subspan(480, 480));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "VAD processing failed: scripted failure");
    // The processor stays usable: speech is still found afterwards.
    std::vector<float> more;
    append_tone(more, 2 * 16000, 16000);
    append_silence(more, 16000);
    auto segs = run(*p, more);
    EXPECT_EQ(segs.size(), 1u);
}

TEST(WholeFileVad, ReportsProgressOnlyAboveSixtySecondsAndCanBeCancelled) {
    // At 16 kHz, 960,000 samples are exactly 60 s and give no reports; one more sample turns them
    // on.
    for (std::size_t n : {std::size_t{960'000}, std::size_t{960'001}}) {
        std::vector<float> audio(n, 0.0f);
        // The burst lasts from 1 s to 3 s and the redemption time is 2 s, so its segment is
        // already closed when the first report says "1 found".
        std::fill(audio.begin() + 16000, audio.begin() + 48000, 0.3f);  // one burst of "speech"
        std::vector<std::uint32_t> reports;
        auto r = get_speech_chunks_with_progress(
            audio, 2000,
            [&](std::uint32_t pct, const std::string& msg) {
                reports.push_back(pct);
                EXPECT_EQ(msg, "Detecting speech segments... " + std::to_string(pct) + "% (1 found)");
                return true;
            },
            energy_source());
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->size(), 1u) << n;
        if (n == 960'000) {
            EXPECT_TRUE(reports.empty());
        } else {
            // The values fit a report every 160,000 samples with the percentage rounded down:
            // 480,000 of 960,001 is just below 50 and gives 49, and 960,000 gives 99.
            EXPECT_EQ(reports, (std::vector<std::uint32_t>{16, 33, 49, 66, 83, 99}));
        }
    }
    std::vector<float> audio(2'000'000, 0.0f);
    int calls = 0;
    // The comma operator counts the call and then returns false, which asks for the stop.
    auto r = get_speech_chunks_with_progress(
        audio, 2000, [&](std::uint32_t, const std::string&) { return ++calls, false; }, energy_source());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "VAD processing cancelled");
    // One call only: the work ends at the first refusal, and the result is an error, not the
    // segments found so far.
    EXPECT_EQ(calls, 1);
}
