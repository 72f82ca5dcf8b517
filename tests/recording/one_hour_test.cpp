// A one-hour recording through the real saver and ffmpeg: the joined audio must not drift from
// the fed audio, since transcript times point into it. Silence encodes fast; markers show drift.
#include <gtest/gtest.h>

#include "audio/recording/recording_saver.hpp"
#include "recording/audio_probe.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace qv::audio::recording;

namespace {
struct NoEvents : qv::shell::EventEmitter {
    qv::expected<void, std::string> emit(const std::string&, const qv::Json&) override { return {}; }
};
}  // namespace

TEST(OneHourRecording, FinalAudioStaysWithinFiftyMillisecondsOfTheFedAudio) {
    constexpr size_t RATE = 48000, TOTAL = 3600 * RATE, MARK_EVERY = 300 * RATE, CHUNK = 4410;
    fs::path root = qv::test::make_temp_dir("recordings");
    RecordingSaver saver({.recordings_root = [root] { return root; }, .clock = {}, .limits = {}});
    saver.set_meeting_name("One hour");
    auto audio = SaverAudioChannel::unbounded();
    saver.start_accumulation(true, audio);
    ASSERT_TRUE(saver.meeting_folder().has_value());

    const std::vector<float> block = qv::test::marked_block(MARK_EVERY);
    for (size_t at = 0; at < TOTAL; at += CHUNK) {
        std::vector<float> chunk(std::min(CHUNK, TOTAL - at));
        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = block[(at + i) % MARK_EVERY];
        audio.send(std::move(chunk));
    }
    audio.close();
    NoEvents events;
    auto saved = saver.stop_and_save(events, 3600.0);
    ASSERT_TRUE(saved.has_value()) << saved.error();

    // Decoded at 4 kHz to keep the test's memory small (positions stay exact to 0.25 ms).
    constexpr unsigned PROBE_RATE = 4000;
    auto decoded = qv::test::decode_mono(*saver.meeting_folder() / "audio.mp4", PROBE_RATE);
    EXPECT_NEAR(static_cast<double>(decoded.size()) / PROBE_RATE, 3600.0, 0.050);
    auto marks = qv::test::onsets(decoded, 0.05f, PROBE_RATE);
    ASSERT_EQ(marks.size(), TOTAL / MARK_EVERY);
    for (size_t i = 0; i < marks.size(); ++i)
        EXPECT_NEAR(static_cast<double>(marks[i]) / PROBE_RATE, static_cast<double>(i * MARK_EVERY) / RATE,
                    0.050)
            << "marker " << i;
}
