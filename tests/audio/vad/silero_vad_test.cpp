// The real Silero model on synthetic speech.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "audio/vad/continuous_vad.hpp"
#include "audio/vad/silero_model.hpp"
#include "support/pulse_daemon.hpp"
#include "support/test_env.hpp"
#include "support/wav_file.hpp"

using namespace qv::audio::vad;

namespace {

// Turns text into recorded speech in a fresh directory and reads it back with the file's own
// sample rate, which callers must use. The checks are EXPECT because ASSERT cannot be used in a
// function that returns a value.
qv::test::WavAudio speech(const std::string& text) {
    auto dir = qv::test::make_temp_dir("speech");
    auto path = qv::test::PulseDaemon::speech_wav(text, dir);
    EXPECT_TRUE(path.has_value());
    auto wav = qv::test::read_wav(*path);
    EXPECT_TRUE(wav.has_value());
    return *wav;
}

// Finds where the voice really begins, past any quiet lead-in of the recording. If no sample
// exceeds 0.02 it returns the length.
std::size_t first_loud(const std::vector<float>& s) {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (std::abs(s[i]) > 0.02f) return i;
    return s.size();
}

}  // namespace

TEST(SileroVad, EmbeddedModelScoresSilenceLow) {
    EXPECT_GT(silero_model_bytes().size(), 1'000'000u);
    auto m = SileroSpeechProbability::create();
    ASSERT_TRUE(m.has_value()) << m.error();
    std::vector<float> silence(512, 0.0f);
    // Repeats the window because the detector carries state from call to call; silence has to stay
    // low as that state builds up.
    for (int i = 0; i < 5; ++i) {
        auto p = (*m)->probability(silence);
        ASSERT_TRUE(p.has_value()) << p.error();
        EXPECT_LT(*p, 0.35f);
    }
    // A window of 480 samples is refused with an error, not padded to 512.
    EXPECT_FALSE((*m)->probability(std::vector<float>(480)).has_value());
}

TEST(SileroVad, TwoSentencesSeparatedBySilenceGiveTwoSegments) {
    auto a = speech("The quarterly numbers look better than we expected");
    auto b = speech("Let us move the launch to the second week of March");
    ASSERT_EQ(a.sample_rate, b.sample_rate);
    const std::uint32_t rate = a.sample_rate;
    // The track is one second of silence, the first sentence, three seconds of silence, the second
    // sentence and one more second. The long pause is far above the 500 ms redemption time, so it
    // must end the first segment.
    std::vector<float> audio(rate, 0.0f);
    // Has to be taken before the insert, while the track's length is still the sentence's start.
    // At 16000 Hz with the first loud sample at 800, it gives (16000 + 800) / 16000 * 1000 = 1050
    // ms.
    const double onset_a = static_cast<double>(audio.size() + first_loud(a.samples)) / rate * 1000.0;
    audio.insert(audio.end(), a.samples.begin(), a.samples.end());
    audio.insert(audio.end(), 3 * rate, 0.0f);
    const double onset_b = static_cast<double>(audio.size() + first_loud(b.samples)) / rate * 1000.0;
    audio.insert(audio.end(), b.samples.begin(), b.samples.end());
    audio.insert(audio.end(), rate, 0.0f);

    auto p = ContinuousVadProcessor::create(rate, 500);
    ASSERT_TRUE(p.has_value()) << p.error();
    std::vector<SpeechSegment> segs;
    for (std::size_t i = 0; i < audio.size(); i += 1024) {
        auto r = (*p)->process_audio(
            std::span<const float>(audio).subspan(i, std::min<std::size_t>(1024, audio.size() - i)));
        ASSERT_TRUE(r.has_value()) << r.error();
        segs.insert(segs.end(), r->begin(), r->end());
    }
    auto f = (*p)->flush();
    ASSERT_TRUE(f.has_value()) << f.error();
    segs.insert(segs.end(), f->begin(), f->end());

    ASSERT_EQ(segs.size(), 2u);
    // A segment may start before the voice but not after it, or the first sounds of the sentence
    // would be cut off.
    EXPECT_LE(segs[0].start_ms, onset_a);
    EXPECT_LE(segs[1].start_ms, onset_b);
    EXPECT_GT(segs[1].start_ms, onset_a + 1000.0);  // the second one belongs to the second sentence
    EXPECT_GE(segs[1].start_ms, segs[0].end_ms);
}

// Every detector runs one shared model session; each keeps its own recurrent state and context, so a
// detector scores the same whether or not another runs beside it on other audio at the same time.
TEST(SileroVad, DetectorsRunningSideBySideKeepTheirOwnState) {
    auto wav = speech("The quarterly numbers look better than we expected");
    const std::vector<float> voice = VadResampler(wav.sample_rate).process(wav.samples, true);
    // Integer division leaves out a last window that is not full, as the detector takes whole
    // windows only.
    const std::size_t windows = voice.size() / SileroSpeechProbability::WINDOW;
    auto score = [&](SileroSpeechProbability& m, const std::vector<float>& audio) {
        std::vector<float> out;
        for (std::size_t w = 0; w < windows; ++w) {
            auto p = m.probability(std::span<const float>(audio).subspan(w * SileroSpeechProbability::WINDOW,
                                                                         SileroSpeechProbability::WINDOW));
            // A failed call is stored as -1, which no probability can equal, so it shows up as a
            // mismatch against a good score.
            out.push_back(p ? *p : -1.0f);
        }
        return out;
    };
    auto alone = SileroSpeechProbability::create();
    ASSERT_TRUE(alone.has_value()) << alone.error();
    const std::vector<float> expected = score(**alone, voice);
    ASSERT_GT(*std::max_element(expected.begin(), expected.end()), 0.8f) << "the sentence is heard as speech";

    auto talker = SileroSpeechProbability::create();
    auto listener = SileroSpeechProbability::create();
    ASSERT_TRUE(talker.has_value() && listener.has_value());
    // As long as the voice, because the scoring loop runs the same number of windows over either
    // track.
    const std::vector<float> silence(voice.size(), 0.0f);
    std::vector<float> heard_silence;
    std::thread quiet([&] { heard_silence = score(**listener, silence); });
    const std::vector<float> heard_voice = score(**talker, voice);
    // The scores of the silent track are written by the other thread and may be read only after
    // this join.
    quiet.join();
    // Exact float equality is intended: a state shared with the silent detector would shift the
    // scores at least slightly.
    EXPECT_EQ(heard_voice, expected);
    EXPECT_LT(*std::max_element(heard_silence.begin(), heard_silence.end()), 0.35f);
}
