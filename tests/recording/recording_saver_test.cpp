/*
 * Runs a recording saver end to end on a temporary recordings folder: samples go in through a
 * channel, stop_and_save joins them, and the tests read back what is left on disk. The order is
 * fixed: set the name, start the accumulation, send audio, close the channel, then stop. A
 * successful save with audio leaves one audio file, its fingerprint, completed metadata and one
 * event. The failing cases check the exact error and, where a checkpoint is lost, that the
 * remaining ones survive.
 */
#include "audio/recording/recording_saver.hpp"

#include <gtest/gtest.h>

#include "recording/audio_probe.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace qv::audio::recording;
using qv::Json;

namespace {

// Samples per second, so a length in seconds times RATE is a sample count and a decoded size
// divided by RATE is seconds again.
constexpr size_t RATE = 48000;

// Keeps events in the order they were emitted and answers success each time, so a test can check
// that exactly one was sent, or none.
struct RecordedEvents : qv::shell::EventEmitter {
    std::vector<std::pair<std::string, Json>> events;
    qv::expected<void, std::string> emit(const std::string& event, const Json& payload) override {
        events.emplace_back(std::string(event), payload);
        return {};
    }
};

// GoogleTest builds a new fixture for each test, so no two share a folder. The saver's lambda
// reads `root` through `this`, so `root` is declared first and outlives the saver.
struct SaverFixture : ::testing::Test {
    fs::path root = qv::test::make_temp_dir("recordings");
    RecordingSaver saver{{.recordings_root = [this] { return root; }, .clock = {}, .limits = {}}};
    SaverAudioChannel audio = SaverAudioChannel::unbounded();
    RecordedEvents events;

    // The name goes in before the accumulation starts, as the storage check below depends on it. A
    // failed ASSERT leaves only this helper, not the calling test.
    void start(bool save_audio, const std::string& name = "Weekly sync") {
        saver.set_meeting_name(name);
        saver.start_accumulation(save_audio, audio);
        ASSERT_TRUE(saver.meeting_folder().has_value());
    }
    // Feeds `samples` in pipeline-sized chunks that do not divide 30 s.
    void feed(const std::vector<float>& samples, size_t chunk = 4410) {
        // 30 s is 1,440,000 samples, or 326 chunks of 4410 and 2340 samples over, so a checkpoint
        // boundary falls inside a chunk. The last chunk is cut to what remains.
        for (size_t at = 0; at < samples.size(); at += chunk)
            audio.send(std::vector<float>(
                samples.begin() + static_cast<long>(at),
                samples.begin() + static_cast<long>(std::min(samples.size(), at + chunk))));
    }
    // Needs a meeting folder, so call it after start(). Text that does not parse gives a default
    // Json, and the field checks then fail in the test itself.
    Json metadata() {
        auto j = qv::json::parse_strict(qv::test::read_file(*saver.meeting_folder() / "metadata.json"));
        return j ? *j : Json();
    }
    void add_line(std::uint64_t seq, double end) {
        TranscriptSegment s;
        s.id = "seg_" + std::to_string(seq);
        s.text = "line";
        s.audio_end_time = end;
        s.sequence_id = seq;
        ASSERT_TRUE(saver.transcript_sink().add(s).has_value());
    }
};

// Silence with a marker tone every `every` samples.
std::vector<float> marked_audio(size_t total, size_t every) {
    std::vector<float> all;
    all.reserve(total);
    while (all.size() < total) {
        // The last block is shortened so that the total is exact; 75 s marked every 15 s makes
        // five whole blocks.
        auto block = qv::test::marked_block(std::min(every, total - all.size()));
        all.insert(all.end(), block.begin(), block.end());
    }
    return all;
}

}  // namespace

TEST_F(SaverFixture, SeventyFiveSecondsBecomeOneVerifiedAudioFile) {
    start(true);
    add_line(1, 3.5);
    feed(marked_audio(75 * RATE, 15 * RATE));
    audio.close();
    const fs::path folder = *saver.meeting_folder();

    auto saved = saver.stop_and_save(events, 75.0);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    // Two layers: the outer value says the save succeeded, the inner one whether there is an audio
    // path.
    ASSERT_TRUE(saved->has_value());
    EXPECT_EQ(**saved, (folder / "audio.mp4").string());

    auto decoded = qv::test::decode_mono(folder / "audio.mp4");
    EXPECT_NEAR(static_cast<double>(decoded.size()) / RATE, 75.0, 0.3);
    // The marker file must hold the fingerprint of the final audio as it is on disk.
    EXPECT_EQ(qv::test::read_file(folder / ".audio-finalized"), *audio_fingerprint(folder / "audio.mp4"));
    EXPECT_FALSE(fs::exists(folder / ".checkpoints"));
    EXPECT_FALSE(fs::exists(folder / ".audio-finalizing.mp4"));

    Json m = metadata();
    EXPECT_EQ(m["status"], "completed");
    EXPECT_EQ(m["duration_seconds"], 75.0);
    EXPECT_TRUE(m["completed_at"].is_string());
    EXPECT_EQ(
        qv::json::parse_strict(qv::test::read_file(folder / "transcripts.json")).value()["total_segments"],
        1);

    ASSERT_EQ(events.events.size(), 1u);
    EXPECT_EQ(events.events[0].first, "recording-saved");
    EXPECT_EQ(qv::json::dump(events.events[0].second),
              qv::json::dump(Json{{"audio_file", (folder / "audio.mp4").string()},
                                  {"meeting_folder", folder.string()},
                                  {"meeting_name", "Weekly sync"},
                                  {"transcript_file", (folder / "transcripts.json").string()}}));
}

TEST_F(SaverFixture, AMissingCheckpointFailsTheAudioAndKeepsEverythingElse) {
    start(true);
    // 65 s gives two checkpoints of 30 s and a remainder of 5 s, numbered 000 to 002.
    feed(std::vector<float>(65 * RATE, 0.0f));
    // Wait until the first two checkpoints are on disk, then lose the first one.
    const fs::path checkpoints = *saver.meeting_folder() / ".checkpoints";
    // Polls for up to 30 s (600 times 50 ms). Checkpoints are numbered from zero, so 001 is the
    // second.
    for (int i = 0; i < 600 && !fs::exists(checkpoints / "audio_chunk_001.mp4"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fs::remove(checkpoints / "audio_chunk_000.mp4");
    audio.close();

    auto saved = saver.stop_and_save(events, 65.0);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "Failed to finalize audio: Checkpoint file missing: " +
                                 (checkpoints / "audio_chunk_000.mp4").string());
    EXPECT_FALSE(fs::exists(*saver.meeting_folder() / "audio.mp4"));
    EXPECT_TRUE(fs::exists(checkpoints / "audio_chunk_001.mp4"));
    EXPECT_TRUE(fs::exists(checkpoints / "audio_chunk_002.mp4"));  // the remainder, written at the stop
    // A failed join leaves the meeting unfinished in its metadata, and no event announces it.
    EXPECT_EQ(metadata()["status"], "recording");
    EXPECT_TRUE(events.events.empty());
}

TEST_F(SaverFixture, WithoutAudioSavingTheMeetingStillCompletes) {
    start(false);
    add_line(4, 12.5);
    feed(std::vector<float>(RATE, 0.0f));
    audio.close();
    auto saved = saver.stop_and_save(events, std::nullopt);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    // Success with an empty inner value: there is no audio file to name, and no event follows.
    EXPECT_FALSE(saved->has_value());
    Json m = metadata();
    EXPECT_EQ(m["status"], "completed");
    EXPECT_EQ(m["duration_seconds"], 12.5);  // the end of the last line
    EXPECT_EQ(m["audio_file"], "");
    EXPECT_FALSE(fs::exists(*saver.meeting_folder() / "audio.mp4"));
    EXPECT_TRUE(events.events.empty());
}

TEST_F(SaverFixture, NoAudioAtAllFailsTheFinalisation) {
    start(true);
    audio.close();
    // The duration passed in does not stand in for audio: with no samples sent there is no
    // checkpoint to join.
    auto saved = saver.stop_and_save(events, 1.0);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(),
              "Failed to finalize audio: No audio checkpoints to merge - recording may have failed");
}

// Unlike the fixture, this saver has neither options nor a meeting name. The test sees the lack of
// storage as the error of stop_and_save, with no meeting folder set.
TEST(RecordingSaverWithoutName, HasNoStorage) {
    RecordingSaver saver;
    auto audio = SaverAudioChannel::unbounded();
    saver.start_accumulation(true, audio);
    audio.close();
    RecordedEvents events;
    auto saved = saver.stop_and_save(events, 1.0);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "Recording storage could not be initialized");
    EXPECT_FALSE(saver.meeting_folder().has_value());
}
