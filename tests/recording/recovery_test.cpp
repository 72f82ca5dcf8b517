#include "audio/recording/recovery.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "audio/recording/commands.hpp"
#include "audio/recording/encode.hpp"
#include "audio/recording/recordings_folder.hpp"
#include "recording/audio_probe.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace qv::audio::recording;
using qv::Json;

namespace {

struct RecoveryFixture : ::testing::Test {
    fs::path root = fs::weakly_canonical(qv::test::make_temp_dir("recordings"));
    fs::path folder = root / "Sync_2025-03-07_09-05_0f8e4f5c-2b1a-4c3d-9e8f-123456789abc";
    std::vector<fs::path> roots{root};

    void SetUp() override { fs::create_directories(folder / ".checkpoints"); }
    void checkpoints(int n) {
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(
                encode_samples(qv::test::marked_block(48000), 48000, 1,
                               folder / ".checkpoints" / checkpoint_file_name(static_cast<std::uint32_t>(i)))
                    .has_value());
    }
    Json args() const { return Json{{"meetingFolder", folder.string()}, {"sampleRate", 48000}}; }
};

}  // namespace

TEST_F(RecoveryFixture, ThreeCheckpointsAreJoinedVerifiedAndCleanedOnlyWhileUnchanged) {
    checkpoints(3);
    EXPECT_EQ(has_audio_checkpoints_command(args(), roots).value(), Json(true));

    auto recovered = recover_audio_from_checkpoints_command(args(), roots);
    ASSERT_TRUE(recovered.has_value()) << recovered.error();
    const fs::path audio = folder / "audio.mp4";
    // The duration is the joined audio's own: three one-second checkpoints.
    EXPECT_NEAR((*recovered)["estimated_duration_seconds"].get<double>(), 3.0, 0.05);
    recovered->erase("estimated_duration_seconds");
    EXPECT_EQ(qv::json::dump(*recovered),
              qv::json::dump(Json{{"status", "success"},
                                  {"chunk_count", 3},
                                  {"audio_file_path", audio.string()},
                                  {"message", "Successfully recovered 3 audio chunks"}}));
    EXPECT_EQ(qv::test::read_file(folder / ".audio-finalized"), audio_fingerprint(audio).value());
    EXPECT_FALSE(fs::exists(folder / ".checkpoints" / "concat_list.txt"));
    EXPECT_TRUE(fs::exists(folder / ".checkpoints" / "audio_chunk_002.mp4"));
    EXPECT_EQ(qv::test::onsets(qv::test::decode_mono(audio), 0.05f, 24000).size(), 3u);

    // Another file in place of the verified one: the checkpoints stay.
    fs::copy_file(folder / ".checkpoints" / "audio_chunk_000.mp4", audio,
                  fs::copy_options::overwrite_existing);
    auto refused = cleanup_checkpoints_command(args(), roots);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Final audio changed; checkpoints retained");
    EXPECT_TRUE(fs::exists(folder / ".checkpoints"));

    ASSERT_TRUE(recover_audio_from_checkpoints_command(args(), roots).has_value());
    ASSERT_TRUE(cleanup_checkpoints_command(args(), roots).has_value());
    EXPECT_FALSE(fs::exists(folder / ".checkpoints"));
    EXPECT_TRUE(cleanup_checkpoints_command(args(), roots).has_value());  // nothing left to clean
}

// A kill while a checkpoint is encoded leaves "audio_chunk_NNN.mp4.partial", which the orphaned encoder
// finishes with whatever audio it had been given; a still-running encoder's file ends mid-way.
TEST_F(RecoveryFixture, AFinishedPartialCheckpointIsTakenAndAnUnfinishedOneLeftAlone) {
    const fs::path dir = folder / ".checkpoints";
    const fs::path finished = dir / "audio_chunk_000.mp4.partial";
    ASSERT_TRUE(encode_samples(qv::test::marked_block(5 * 48000), 48000, 1, finished).has_value());
    EXPECT_EQ(has_audio_checkpoints_command(args(), roots).value(), Json(true));
    EXPECT_TRUE(fs::exists(dir / "audio_chunk_000.mp4"));
    EXPECT_FALSE(fs::exists(finished));

    // A second, full checkpoint and a third whose encoder is still writing.
    ASSERT_TRUE(encode_samples(qv::test::marked_block(48000), 48000, 1, dir / "audio_chunk_001.mp4.partial")
                    .has_value());
    const fs::path whole = dir / "whole.mp4";
    ASSERT_TRUE(encode_samples(qv::test::marked_block(48000), 48000, 1, whole).has_value());
    const std::string bytes = qv::test::read_file(whole);
    const fs::path unfinished = dir / "audio_chunk_002.mp4.partial";
    qv::test::write_file(unfinished, bytes.substr(0, bytes.size() / 2));
    fs::remove(whole);

    auto recovered = recover_audio_from_checkpoints_command(args(), roots);
    ASSERT_TRUE(recovered.has_value()) << recovered.error();
    EXPECT_EQ((*recovered)["status"], "success");
    EXPECT_EQ((*recovered)["chunk_count"], 2);
    EXPECT_NEAR((*recovered)["estimated_duration_seconds"].get<double>(), 6.0, 0.05);
    EXPECT_TRUE(fs::exists(unfinished));
    EXPECT_FALSE(fs::exists(dir / "audio_chunk_002.mp4"));
    // The joined file holds the 5 s of the finished checkpoint, then the second one's second.
    auto audio = qv::test::decode_mono(folder / "audio.mp4");
    EXPECT_NEAR(static_cast<double>(audio.size()) / 48000, 6.0, 0.1);
    auto marks = qv::test::onsets(audio, 0.05f, 24000);
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_NEAR(static_cast<double>(marks[1] - marks[0]) / 48000, 5.0, 0.05);
}

TEST_F(RecoveryFixture, WithoutCheckpointsTheMetadataTellsWhatIsKnown) {
    struct Case {
        const char* metadata;  // nullptr: no metadata.json
        const char* status;
    } cases[] = {
        {R"({"audio_file": ""})", "not_recorded"},
        {R"({"audio_file": "audio.mp4"})", "none"},
        {R"({"audio_file": 5})", "none"},
        {"not json", "none"},
        {nullptr, "none"},
    };
    qv::test::write_file(folder / ".checkpoints" / "concat_list.txt", "file 'x'\n");
    qv::test::write_file(folder / ".checkpoints" / "AUDIO_CHUNK_000.MP4", "upper-case extension");
    EXPECT_EQ(has_audio_checkpoints(folder).value(), false);
    for (const auto& c : cases) {
        fs::remove(folder / "metadata.json");
        if (c.metadata) qv::test::write_file(folder / "metadata.json", c.metadata);
        auto r = recover_audio_from_checkpoints(folder, 48000);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, c.status) << (c.metadata ? c.metadata : "(none)");
        EXPECT_EQ(r->chunk_count, 0u);
        EXPECT_FALSE(r->audio_file_path.has_value());
    }
}

TEST_F(RecoveryFixture, ExistingAudioIsVerifiedOrRefused) {
    fs::remove_all(folder / ".checkpoints");
    ASSERT_TRUE(encode_samples(qv::test::marked_block(48000), 48000, 1, folder / "audio.mp4").has_value());
    auto ok = recover_audio_from_checkpoints(folder, 48000);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(ok->status, "success");
    EXPECT_EQ(ok->message, "Existing final audio verified");
    EXPECT_EQ(qv::test::read_file(folder / ".audio-finalized"),
              audio_fingerprint(folder / "audio.mp4").value());

    qv::test::write_file(folder / "audio.mp4", "not audio");
    auto bad = recover_audio_from_checkpoints(folder, 48000);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "Existing audio could not be verified; recording retained");
}

// A program killed between two checkpoints leaves the audio since the last one in the tail: the
// recovery makes it the checkpoint it led up to and joins it last. Killed in its first 30 s, the
// tail is all there is; killed between a checkpoint and the tail's emptying, the tail's audio is in
// that checkpoint already and is not joined twice.
TEST_F(RecoveryFixture, TheTailSinceTheLastCheckpointIsJoinedAfterTheCheckpoints) {
    const fs::path dir = folder / ".checkpoints";
    auto leave_tail = [&](std::uint32_t index, double seconds) {
        AudioTail tail(dir, 48000);
        if (seconds == 0) {
            tail.append(std::vector<float>(480, 0.5f));
            tail.restart(index);  // emptied: its header alone
            return;
        }
        tail.restart(index);
        tail.append(qv::test::marked_block(static_cast<std::size_t>(seconds * 48000)));
    };
    struct Case {
        const char* what;
        int checkpoints;
        std::uint32_t tail_index;
        double tail_seconds;  // 0: a tail that holds its header only
        std::uint32_t count;
        double seconds;
    } cases[] = {
        {"tail alone", 0, 0, 2.5, 1, 2.5},
        {"after two checkpoints", 2, 2, 2.5, 3, 4.5},
        {"already in its checkpoint", 2, 1, 2.5, 2, 2.0},
        {"empty tail after a checkpoint", 1, 1, 0, 1, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        fs::create_directories(dir);
        checkpoints(c.checkpoints);
        leave_tail(c.tail_index, c.tail_seconds);
        EXPECT_EQ(has_audio_checkpoints_command(args(), roots).value(), Json(true));
        auto recovered = recover_audio_from_checkpoints_command(args(), roots);
        ASSERT_TRUE(recovered.has_value()) << recovered.error();
        EXPECT_EQ((*recovered)["status"], "success");
        EXPECT_EQ((*recovered)["chunk_count"], c.count);
        EXPECT_EQ((*recovered)["message"],
                  "Successfully recovered " + std::to_string(c.count) + " audio chunks");
        EXPECT_NEAR((*recovered)["estimated_duration_seconds"].get<double>(), c.seconds, 0.05);
        auto audio = qv::test::decode_mono(folder / "audio.mp4");
        EXPECT_NEAR(static_cast<double>(audio.size()) / 48000, c.seconds, 0.05);
        EXPECT_EQ(qv::test::onsets(audio, 0.05f, 24000).size(), c.count);
        if (c.tail_seconds > 0) {
            EXPECT_FALSE(fs::exists(dir / AUDIO_TAIL));
        }
        // A second recovery joins the same audio; the clean-up then removes it all.
        auto again = recover_audio_from_checkpoints_command(args(), roots);
        ASSERT_TRUE(again.has_value()) << again.error();
        EXPECT_EQ((*again)["chunk_count"], c.count);
        ASSERT_TRUE(cleanup_checkpoints_command(args(), roots).has_value());
        EXPECT_FALSE(fs::exists(dir));
    }

    // A tail with nothing in it is no audio: the recovery takes the path without checkpoints.
    fs::remove_all(folder);
    fs::create_directories(dir);
    leave_tail(0, 0);
    EXPECT_EQ(has_audio_checkpoints_command(args(), roots).value(), Json(false));
    EXPECT_EQ(recover_audio_from_checkpoints(folder, 48000).value().status, "none");
}

TEST_F(RecoveryFixture, AFailedJoinReportsFailedAndKeepsTheList) {
    // An ffmpeg whose joins fail (first on PATH; the lookup runs once per process).
    fs::path bin = qv::test::make_temp_dir("fakebin");
    qv::test::write_file(bin / "ffmpeg",
                         "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = concat ] && exit 1; done\n"
                         "exec /usr/bin/ffmpeg \"$@\"\n");
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    ::setenv("PATH", bin.c_str(), 1);
    checkpoints(2);
    auto r = recover_audio_from_checkpoints(folder, 48000);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, "failed");
    EXPECT_EQ(r->message, "Audio recovery failed; checkpoints retained for retry");
    EXPECT_EQ(r->chunk_count, 2u);
    EXPECT_EQ(r->estimated_duration_seconds, 60.0);
    EXPECT_TRUE(fs::exists(folder / ".checkpoints" / "concat_list.txt"));
    EXPECT_FALSE(fs::exists(folder / "audio.mp4"));
}

TEST_F(RecoveryFixture, FoldersOutsideTheRecordingsFoldersAreRefused) {
    fs::path outside = qv::test::make_temp_dir("elsewhere");
    fs::create_directories(outside / ".checkpoints");
    fs::create_directory_symlink(outside, root / "link");
    const std::string refused[] = {outside.string(),
                                   root.string(),
                                   (root / "x" / "..").string(),
                                   (folder / ".checkpoints").string(),
                                   "relative/folder",
                                   (root / "link").string(),
                                   (folder / ".." / ".." / outside.filename()).string()};
    for (const auto& given : refused) {
        Json a{{"meetingFolder", given}, {"sampleRate", 48000}};
        using FolderCommand = qv::expected<Json, std::string> (*)(const Json&, const std::vector<fs::path>&);
        for (FolderCommand command : {FolderCommand([](const Json&j, const std::vector<fs::path>&r) {
                                          return has_audio_checkpoints_command(j, r);
                                      }),
                                      FolderCommand(&cleanup_checkpoints_command)}) {
            auto r = (*command)(a, roots);
            ASSERT_FALSE(r.has_value()) << given;
            EXPECT_EQ(r.error(), "Meeting folder is not inside the recordings folder: " + given);
        }
        EXPECT_FALSE(recover_audio_from_checkpoints_command(a, roots).has_value()) << given;
    }
    EXPECT_FALSE(fs::exists(outside / ".audio-finalized"));
    EXPECT_TRUE(fs::exists(outside / ".checkpoints"));

    auto missing = has_audio_checkpoints_command(Json{{"sampleRate", 1}}, roots);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "missing field `meetingFolder`");
}

TEST(RecoveryCommands, AcceptMeetingFoldersOfTheConfiguredAndTheDefaultRecordingsFolder) {
    FolderStoreFiles stores;
    std::string live = "coreaudio";
    CaptureBackendAccess backend{[&] { return live; }, [&](std::string_view id) { live = std::string(id); }};
    fs::path configured = qv::test::make_temp_dir("configured");
    RecordingStorageServices services{stores, backend};
    // The user picked it in the folder dialog.
    services.chosen_in_dialog = [&](const fs::path& folder) { return folder == configured; };
    ASSERT_TRUE(set_recording_preferences_command(
                    Json{{"preferences", Json::array({configured.string(), true, "mp4"})}}, services)
                    .has_value());

    for (const fs::path& root : {configured, get_default_recordings_folder()}) {
        fs::path meeting = root / "Sync_2025-03-07_09-05_0f8e4f5c-2b1a-4c3d-9e8f-123456789abc";
        fs::create_directories(meeting / ".checkpoints");
        qv::test::write_file(meeting / ".checkpoints" / "audio_chunk_000.mp4", "x");
        auto has = has_audio_checkpoints_command(Json{{"meetingFolder", meeting.string()}}, services);
        ASSERT_TRUE(has.has_value()) << has.error();
        EXPECT_EQ(*has, Json(true));
    }
    fs::path other = qv::test::make_temp_dir("other") / "Sync";
    fs::create_directories(other / ".checkpoints");
    EXPECT_FALSE(
        has_audio_checkpoints_command(Json{{"meetingFolder", other.string()}}, services).has_value());
}

// The tail of a recording whose checkpoints failed for long is streamed to the encoder: taken in a
// child whose address space may grow by 128 MB only, a 300 MB tail (52 minutes) reaches the encoder
// in full pieces. Read whole (as bytes, samples and floats) it needs four times its size. The encoder
// here counts what it is given and fails, so the tail also shows that it stays when not saved.
TEST_F(RecoveryFixture, ALargeTailIsStreamedInBoundedMemoryAndStaysWhenNotSaved) {
    const fs::path bin = qv::test::make_temp_dir("fakebin");
    const fs::path counted = bin / "bytes";
    qv::test::write_file(bin / "ffmpeg", "#!/bin/sh\n/usr/bin/wc -c > '" + counted.string() + "'\nexit 1\n");
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    ::setenv("PATH", bin.c_str(), 1);

    const fs::path dir = folder / ".checkpoints";
    const std::uint64_t samples = 150'000'000;
    {
        AudioTail tail(dir, 48000);
        tail.restart(0);
        std::vector<float> block(1 << 20);
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.25f * static_cast<float>((i % 96) < 48);
        for (std::uint64_t written = 0; written < samples; written += block.size())
            tail.append(std::span<const float>(block.data(),
                                               std::min<std::uint64_t>(block.size(), samples - written)));
    }
    const auto size_before = fs::file_size(dir / AUDIO_TAIL);
    ASSERT_EQ(size_before, AUDIO_TAIL_HEADER + samples * 2);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::uint64_t vm_kb = 0;
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmSize:", 0) == 0) vm_kb = std::stoull(line.substr(7));
        const rlim_t limit = (vm_kb << 10) + (128ull << 20);
        const rlimit rl{limit, limit};
        if (vm_kb == 0 || ::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(3);
        auto taken = take_audio_tail(dir, std::chrono::seconds(120));
        ::_exit(taken ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the recovery was killed (signal " << WTERMSIG(status) << ")";
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the encoder's failure is the answer";
    // The first piece, whole, as 32-bit floats.
    EXPECT_EQ(std::stoull(qv::test::read_file(counted)), TAIL_PIECE_SECONDS * 48000 * sizeof(float));
    EXPECT_EQ(fs::file_size(dir / AUDIO_TAIL), size_before);
    EXPECT_FALSE(fs::exists(dir / "audio_chunk_000.mp4"));
}

// A sparse tail (its size set far past what was written) holds no audio past its first hole: the
// audio before it is kept, and the file stays.
TEST_F(RecoveryFixture, ASparseTailKeepsTheAudioBeforeItsHole) {
    const fs::path dir = folder / ".checkpoints";
    {
        AudioTail tail(dir, 48000);
        tail.restart(0);
        tail.append(qv::test::marked_block(48000 * 2));
    }
    fs::resize_file(dir / AUDIO_TAIL, 8ull << 30);
    auto info = audio_tail_info(dir);
    ASSERT_TRUE(info.has_value());
    if (info->written_samples == info->samples) GTEST_SKIP() << "this file system reports no holes";
    auto recovered = recover_audio_from_checkpoints(folder, 48000);
    ASSERT_TRUE(recovered.has_value()) << recovered.error();
    EXPECT_EQ(recovered->status, "success");
    const auto audio = qv::test::decode_mono(folder / "audio.mp4");
    EXPECT_GE(static_cast<double>(audio.size()) / 48000, 2.0 - 0.01);
    EXPECT_LE(static_cast<double>(audio.size()) / 48000, 2.1);
    EXPECT_TRUE(fs::exists(dir / AUDIO_TAIL));
}

// The clean-up goes only with the tail's audio in a checkpoint: beside a verified audio file, a tail
// that no checkpoint holds keeps the checkpoints folder.
TEST_F(RecoveryFixture, TheCleanUpKeepsATailNoCheckpointHolds) {
    const fs::path dir = folder / ".checkpoints";
    {
        AudioTail tail(dir, 48000);
        tail.restart(0);
        tail.append(qv::test::marked_block(48000));
    }
    ASSERT_TRUE(encode_samples(qv::test::marked_block(48000), 48000, 1, folder / "audio.mp4").has_value());
    qv::test::write_file(folder / ".audio-finalized", audio_fingerprint(folder / "audio.mp4").value());
    auto refused = cleanup_checkpoints_command(args(), roots);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Audio since the last checkpoint is not saved yet; checkpoints retained");
    EXPECT_TRUE(fs::exists(dir / AUDIO_TAIL));

    // Recovered, the tail is a checkpoint of the joined audio, and the clean-up takes it all.
    auto recovered = recover_audio_from_checkpoints(folder, 48000);
    ASSERT_TRUE(recovered.has_value()) << recovered.error();
    EXPECT_EQ(recovered->chunk_count, 1u);
    ASSERT_TRUE(cleanup_checkpoints_command(args(), roots).has_value());
    EXPECT_FALSE(fs::exists(dir));
}

// An encode the program did not live to see end leaves its ".partial", which its encoder finished:
// it becomes the checkpoint it was meant to be, and the tail it ran beside adds only what the
// partial does not hold (nothing when it holds all of it).
TEST_F(RecoveryFixture, AFinishedPartialCheckpointIsTakenAndTheTailAddsWhatItLacks) {
    const fs::path dir = folder / ".checkpoints";
    const std::vector<float> since = qv::test::marked_block(48000 * 5 / 2);
    struct Case {
        const char* what;
        double partial_seconds;
        std::uint32_t count;
    } cases[] = {{"all of the tail", 2.5, 2}, {"the tail's first second", 1.0, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        fs::create_directories(dir);
        checkpoints(1);
        {
            AudioTail tail(dir, 48000);
            tail.restart(1);
            tail.append(since);
        }
        const auto held = static_cast<std::size_t>(c.partial_seconds * 48000);
        ASSERT_TRUE(encode_samples(std::span<const float>(since.data(), held), 48000, 1,
                                   dir / "audio_chunk_001.mp4.partial")
                        .has_value());
        auto recovered = recover_audio_from_checkpoints(folder, 48000);
        ASSERT_TRUE(recovered.has_value()) << recovered.error();
        EXPECT_EQ(recovered->chunk_count, c.count);
        auto audio = qv::test::decode_mono(folder / "audio.mp4");
        EXPECT_NEAR(static_cast<double>(audio.size()) / 48000, 3.5, 0.05);
        EXPECT_FALSE(fs::exists(dir / AUDIO_TAIL));
        EXPECT_FALSE(fs::exists(dir / "audio_chunk_001.mp4.partial"));
    }
}
