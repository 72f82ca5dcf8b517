#include "audio/recording/incremental_saver.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <csignal>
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

// The checkpoints folder after a failed checkpoint: no file but the tail, which holds the audio.
::testing::AssertionResult only_the_tail_of(const fs::path& folder, std::size_t samples) {
    for (const auto& entry : fs::directory_iterator(folder / CHECKPOINTS_DIR))
        if (entry.path().filename() != AUDIO_TAIL)
            return ::testing::AssertionFailure() << "left behind: " << entry.path();
    auto tail = read_audio_tail(folder / CHECKPOINTS_DIR);
    if (!tail || tail->samples.size() != samples)
        return ::testing::AssertionFailure() << "the tail does not hold the " << samples << " samples";
    return ::testing::AssertionSuccess();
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
    // The checkpoint and its line in the list, nothing else.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder / CHECKPOINTS_DIR), fs::directory_iterator()), 2);
    auto records = read_checkpoint_records(folder / CHECKPOINTS_DIR);
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ((*records)[0].index, 0u);
    EXPECT_EQ((*records)[0].size, fs::file_size(folder / CHECKPOINTS_DIR / "audio_chunk_000.mp4"));
    EXPECT_EQ((*records)[0].tail_samples, RATE * 31u);
}

// Whatever holds a checkpoint's name before it is written (a stray file, a folder, a link) is passed
// over and left as it is; the stop joins only what the writer wrote.
TEST(Checkpoints, ATakenNameIsPassedOverAndNeverJoined) {
    fs::path folder = meeting_with_checkpoints();
    const fs::path dir = folder / CHECKPOINTS_DIR;
    auto saver = IncrementalAudioSaver::create(folder, RATE);
    ASSERT_TRUE(saver.has_value());
    qv::test::write_file(dir / "audio_chunk_000.mp4", "stray");
    fs::create_directory(dir / "audio_chunk_001.mp4");
    ASSERT_TRUE(saver->add_chunk(qv::test::marked_block(RATE * 30)).has_value());
    EXPECT_EQ(qv::test::read_file(dir / "audio_chunk_000.mp4"), "stray");
    ASSERT_TRUE(fs::is_regular_file(dir / "audio_chunk_002.mp4"));
    fs::create_symlink(dir / "audio_chunk_002.mp4", dir / "audio_chunk_003.mp4");
    ASSERT_TRUE(saver->add_chunk(qv::test::marked_block(RATE * 2)).has_value());
    auto audio = saver->finalize();
    ASSERT_TRUE(audio.has_value()) << audio.error();
    ASSERT_TRUE(fs::is_regular_file(dir / "audio_chunk_004.mp4"));
    auto decoded = qv::test::decode_mono(*audio);
    EXPECT_NEAR(static_cast<double>(decoded.size()) / RATE, 32.0, 0.05);
    EXPECT_TRUE(fs::is_symlink(dir / "audio_chunk_003.mp4"));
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
    EXPECT_TRUE(only_the_tail_of(folder, RATE * 30));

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
    EXPECT_TRUE(only_the_tail_of(folder, RATE * 30));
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

namespace {

// The tail keeps 16-bit samples: equal within half a step of them.
::testing::AssertionResult same_audio(const std::vector<float>& got, const std::vector<float>& want) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << got.size() << " samples, not " << want.size();
    for (std::size_t i = 0; i < got.size(); ++i)
        if (std::abs(got[i] - want[i]) > 0.5f / 32767.0f + 1e-7f)
            return ::testing::AssertionFailure() << "sample " << i << ": " << got[i] << ", not " << want[i];
    return ::testing::AssertionSuccess();
}

}  // namespace

// The tail beside the checkpoints holds exactly the audio no checkpoint holds yet: what arrived since
// the last one, emptied (and pointed at the next checkpoint) each time one is written, at the stop too.
TEST(AudioTail, HoldsTheAudioSinceTheLastCheckpointAndIsEmptiedByEachCheckpoint) {
    fs::path folder = meeting_with_checkpoints();
    const fs::path dir = folder / CHECKPOINTS_DIR;
    auto saver = IncrementalAudioSaver::create(folder, RATE);
    ASSERT_TRUE(saver.has_value());
    EXPECT_FALSE(fs::exists(dir / AUDIO_TAIL)) << "nothing is created before the first audio";

    std::vector<float> first = qv::test::marked_block(RATE * 20);
    first[RATE] = 0.25f;
    ASSERT_TRUE(saver->add_chunk(first).has_value());
    auto tail = read_audio_tail(dir);
    ASSERT_TRUE(tail.has_value());
    EXPECT_EQ(tail->sample_rate, RATE);
    EXPECT_EQ(tail->checkpoint_index, 0u);
    EXPECT_TRUE(same_audio(tail->samples, first));
    EXPECT_TRUE(has_pending_audio_tail(dir));
    EXPECT_EQ(fs::status(dir / AUDIO_TAIL).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Crossing 30 s writes checkpoint 000 and leaves an empty tail before checkpoint 001.
    ASSERT_TRUE(saver->add_chunk(std::vector<float>(RATE * 10, 0.0f)).has_value());
    ASSERT_EQ(saver->next_checkpoint_index(), 1u);
    EXPECT_EQ(fs::file_size(dir / AUDIO_TAIL), AUDIO_TAIL_HEADER);
    EXPECT_FALSE(read_audio_tail(dir).has_value());
    EXPECT_FALSE(has_pending_audio_tail(dir));

    const std::vector<float> second(RATE * 3, 0.5f);
    ASSERT_TRUE(saver->add_chunk(second).has_value());
    tail = read_audio_tail(dir);
    ASSERT_TRUE(tail.has_value());
    EXPECT_EQ(tail->checkpoint_index, 1u);
    EXPECT_TRUE(same_audio(tail->samples, second));

    // The stop's last checkpoint takes the rest; the tail is left empty again.
    ASSERT_TRUE(saver->finalize().has_value());
    EXPECT_TRUE(fs::exists(dir / "audio_chunk_001.mp4"));
    EXPECT_EQ(fs::file_size(dir / AUDIO_TAIL), AUDIO_TAIL_HEADER);
    EXPECT_FALSE(has_pending_audio_tail(dir));
}

// A write that does not fit (here: past the file size limit, as a full disk would refuse it) cuts
// the tail back to the audio written whole and stops it until the next checkpoint, so it never
// holds a gap: what it keeps is always the audio right after the last checkpoint.
TEST(AudioTail, AFailedWriteKeepsAGaplessStartAndTheNextCheckpointRestartsIt) {
    const fs::path dir = meeting_with_checkpoints() / CHECKPOINTS_DIR;
    AudioTail tail(dir, RATE);
    const std::vector<float> a(1000, 0.1f), b(5000, 0.2f), c(10, 0.3f);
    tail.append(a);

    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = AUDIO_TAIL_HEADER + 4000 * sizeof(std::int16_t);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    tail.append(b);  // only part of it fits
    tail.append(c);  // after a gap: must not be written
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_TRUE(tail.stopped());
    auto kept = read_audio_tail(dir);
    ASSERT_TRUE(kept.has_value());
    EXPECT_TRUE(same_audio(kept->samples, a));
    tail.append(c);
    EXPECT_TRUE(same_audio(read_audio_tail(dir)->samples, a));

    tail.restart(4);
    EXPECT_FALSE(tail.stopped());
    tail.append(c);
    kept = read_audio_tail(dir);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->checkpoint_index, 4u);
    EXPECT_TRUE(same_audio(kept->samples, c));

    // Past full scale is clipped; a sample cut short by the end of the file is dropped; a foreign
    // file is no tail.
    tail.append(std::vector<float>{1.5f, -2.0f});
    fs::resize_file(dir / AUDIO_TAIL, AUDIO_TAIL_HEADER + 11 * sizeof(std::int16_t) + 1);
    std::vector<float> clipped = c;
    clipped.insert(clipped.end(), {1.0f, -1.0f});
    clipped.pop_back();
    EXPECT_TRUE(same_audio(read_audio_tail(dir)->samples, clipped));
    qv::test::write_file(dir / AUDIO_TAIL, std::string(64, 'x'));
    EXPECT_FALSE(read_audio_tail(dir).has_value());
}
