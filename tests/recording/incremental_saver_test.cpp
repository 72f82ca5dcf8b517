#include "audio/recording/incremental_saver.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "recording/audio_probe.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace qv::audio::recording;

namespace {

constexpr unsigned RATE = 48000;

fs::path meeting_with_checkpoints() {
    fs::path folder = qv::test::make_temp_dir("meeting");
    fs::create_directories(folder / CHECKPOINTS_DIR);
    return folder;
}

// Puts a fake `ffmpeg` first on PATH (the lookup runs once per process, so call it first).
void use_fake_ffmpeg(const std::string& script) {
    fs::path bin = qv::test::make_temp_dir("fakebin");
    qv::test::write_file(bin / "ffmpeg", "#!/bin/sh\n" + script + "\n");
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    ::setenv("PATH", bin.c_str(), 1);
}

}  // namespace

TEST(Encode, OneSecondIsAacLcMonoWithTheIndexFirst) {
    fs::path out = qv::test::make_temp_dir("enc") / "one.mp4";
    std::vector<float> tone = qv::test::marked_block(RATE);
    ASSERT_TRUE(encode_samples(tone, RATE, 1, out).has_value());

    std::string probe = qv::test::probe_stream(out, "codec_name,profile,sample_rate,channels");
    EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
    EXPECT_NE(probe.find("profile=LC"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=48000"), std::string::npos) << probe;
    EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;
    std::string bytes = qv::test::read_file(out);
    ASSERT_NE(bytes.find("moov"), std::string::npos);
    EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));

    auto empty = encode_single_audio({}, RATE, 1, qv::test::make_temp_dir("enc") / "none.mp4");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), "No audio data provided for encoding");
}

TEST(Checkpoints, WrittenOnceThirtySecondsHaveGathered) {
    fs::path folder = meeting_with_checkpoints();
    auto saver = IncrementalAudioSaver::create(folder, RATE);
    ASSERT_TRUE(saver.has_value());
    std::vector<float> silence(1'439'999, 0.0f);
    ASSERT_TRUE(saver->add_chunk(silence).has_value());
    EXPECT_FALSE(fs::exists(folder / CHECKPOINTS_DIR / "audio_chunk_000.mp4"));
    EXPECT_EQ(saver->next_checkpoint_index(), 0u);

    ASSERT_TRUE(saver->add_chunk({0.0f}).has_value());
    EXPECT_TRUE(fs::exists(folder / CHECKPOINTS_DIR / "audio_chunk_000.mp4"));
    EXPECT_EQ(saver->next_checkpoint_index(), 1u);
    EXPECT_EQ(saver->buffered_samples(), 0u);

    // Nothing buffered: no file, same index.
    ASSERT_TRUE(saver->save_checkpoint().has_value());
    EXPECT_EQ(saver->next_checkpoint_index(), 1u);
    EXPECT_FALSE(fs::exists(folder / CHECKPOINTS_DIR / "audio_chunk_001.mp4"));
}

TEST(Checkpoints, AFailedEncodeKeepsTheAudioAndTheIndex) {
    fs::path folder = meeting_with_checkpoints();
    auto saver = IncrementalAudioSaver::create(folder, RATE);
    ASSERT_TRUE(saver.has_value());
    fs::remove_all(folder / CHECKPOINTS_DIR);  // ffmpeg cannot write its output now

    auto failed = saver->add_chunk(std::vector<float>(RATE * 30, 0.0f));
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().find("FFmpeg process failed with status: "), std::string::npos)
        << failed.error();
    EXPECT_EQ(saver->next_checkpoint_index(), 0u);
    EXPECT_EQ(saver->buffered_samples(), RATE * 30u);

    fs::create_directories(folder / CHECKPOINTS_DIR);
    ASSERT_TRUE(saver->add_chunk(std::vector<float>(RATE, 0.0f)).has_value());
    EXPECT_EQ(saver->next_checkpoint_index(), 1u);
    auto decoded = qv::test::decode_mono(folder / CHECKPOINTS_DIR / "audio_chunk_000.mp4");
    EXPECT_GE(decoded.size(), RATE * 31u);  // both chunks, under the index that failed
    EXPECT_EQ(std::distance(fs::directory_iterator(folder / CHECKPOINTS_DIR), fs::directory_iterator()), 1);
}

TEST(Checkpoints, AHangingEncoderIsStoppedAtItsLimit) {
    use_fake_ffmpeg("exec /bin/sleep 30");
    fs::path folder = meeting_with_checkpoints();
    auto saver = IncrementalAudioSaver::create(folder, RATE, {.encode = Millis(300), .ffmpeg = Millis(300)});
    ASSERT_TRUE(saver.has_value());
    auto hung = saver->add_chunk(std::vector<float>(RATE * 30, 0.0f));
    ASSERT_FALSE(hung.has_value());
    EXPECT_EQ(hung.error(), "Audio processing timed out; checkpoints retained");
    EXPECT_EQ(saver->next_checkpoint_index(), 0u);
    EXPECT_EQ(saver->buffered_samples(), RATE * 30u);
    EXPECT_TRUE(fs::is_empty(folder / CHECKPOINTS_DIR));

    auto validated = validate_audio_file(qv::test::source_dir() / "CMakeLists.txt", Millis(300));
    ASSERT_FALSE(validated.has_value());
    EXPECT_EQ(validated.error(), "Audio processing timed out; checkpoints retained");
}

TEST(Checkpoints, AnEncoderThatEndsWellWithItsOutputCutShortLeavesNoCheckpoint) {
    // As ffmpeg does when its writes fail late: exit status 0, the file without its index.
    use_fake_ffmpeg(
        "for a; do out=$a; done\n"
        "/bin/cat > /dev/null\n"
        "/usr/bin/head -c 327680 /dev/zero > \"$out\"");
    fs::path folder = meeting_with_checkpoints();
    auto saver = IncrementalAudioSaver::create(folder, RATE);
    ASSERT_TRUE(saver.has_value());
    auto cut = saver->add_chunk(std::vector<float>(RATE * 30, 0.0f));
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error(), "Checkpoint encode produced an incomplete file");
    EXPECT_EQ(saver->next_checkpoint_index(), 0u);
    EXPECT_EQ(saver->buffered_samples(), RATE * 30u);
    EXPECT_FALSE(saver->disk_full());  // the disk has room: an encoder fault, retried as usual
    EXPECT_TRUE(fs::is_empty(folder / CHECKPOINTS_DIR));
}

TEST(Checkpoints, JoinedAudioKeepsEveryCheckpointInPlace) {
    fs::path folder = meeting_with_checkpoints();
    auto saver = IncrementalAudioSaver::create(folder, RATE);
    ASSERT_TRUE(saver.has_value());
    // Chunks that do not end on a 30 s boundary: each checkpoint holds a little more.
    const size_t block = RATE * 30 + 777;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(saver->add_chunk(qv::test::marked_block(block)).has_value());
    ASSERT_TRUE(saver->add_chunk(qv::test::marked_block(RATE * 2)).has_value());  // the remainder
    auto final_path = saver->finalize();
    ASSERT_TRUE(final_path.has_value()) << final_path.error();
    EXPECT_EQ(*final_path, folder / "audio.mp4");
    EXPECT_EQ(qv::test::read_file(folder / ".audio-finalized"), *audio_fingerprint(*final_path));

    auto decoded = qv::test::decode_mono(*final_path);
    const double fed = 3.0 * block + RATE * 2;
    EXPECT_NEAR(static_cast<double>(decoded.size()), fed, 1024.0);
    auto marks = qv::test::onsets(decoded);
    ASSERT_EQ(marks.size(), 4u);
    for (size_t i = 0; i < marks.size(); ++i)
        EXPECT_NEAR(static_cast<double>(marks[i]), static_cast<double>(i * block), 0.011 * RATE)
            << "mark " << i;
}

TEST(ConcatEntry, QuotesSingleQuotesAndRefusesLineBreaks) {
    EXPECT_EQ(concat_entry("/m/it's.mp4").value(), "file '/m/it'\\''s.mp4'\n");
    EXPECT_EQ(concat_entry("/m/plain.mp4").value(), "file '/m/plain.mp4'\n");
    EXPECT_EQ(concat_entry("/m/a\nfile '/etc/passwd'").error(), "Audio path contains a line separator");
    EXPECT_EQ(concat_entry("/m/a\rb.mp4").error(), "Audio path contains a line separator");
    EXPECT_EQ(concat_entry("/m/\xff.mp4").error(), "Audio path is not UTF-8");
    EXPECT_EQ(checkpoint_file_name(0), "audio_chunk_000.mp4");
    EXPECT_EQ(checkpoint_file_name(1000), "audio_chunk_1000.mp4");
}

TEST(VerifiedCleanup, RemovesCheckpointsOnlyForTheVerifiedAudio) {
    fs::path folder = meeting_with_checkpoints();
    EXPECT_EQ(audio_fingerprint(folder).error(), "Final audio is missing or empty");
    qv::test::write_file(folder / "audio.mp4", "");
    EXPECT_EQ(audio_fingerprint(folder / "audio.mp4").error(), "Final audio is missing or empty");

    qv::test::write_file(folder / "audio.mp4", "audio bytes");
    EXPECT_EQ(cleanup_verified_checkpoints(folder).error(),
              "Audio finalization is not verified; checkpoints retained");
    const std::string fingerprint = audio_fingerprint(folder / "audio.mp4").value();
    EXPECT_NE(fingerprint.find(':'), std::string::npos);
    qv::test::write_file(folder / ".audio-finalized", fingerprint + "\n");
    EXPECT_EQ(cleanup_verified_checkpoints(folder).error(), "Final audio changed; checkpoints retained");
    qv::test::write_file(folder / ".audio-finalized", fingerprint);
    ASSERT_TRUE(cleanup_verified_checkpoints(folder).has_value());
    EXPECT_FALSE(fs::exists(folder / CHECKPOINTS_DIR));
    EXPECT_TRUE(cleanup_verified_checkpoints(folder).has_value());  // nothing to clean
}

TEST(Validation, RefusesAFileWithoutAudio) {
    fs::path folder = meeting_with_checkpoints();
    qv::test::write_file(folder / "audio.mp4", "no audio stream here");
    EXPECT_EQ(validate_audio_file(folder / "audio.mp4").error(),
              "Audio processing failed; checkpoints retained");
}
