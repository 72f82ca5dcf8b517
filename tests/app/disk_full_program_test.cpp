// A recording on a disk that fills up: the real program, headless, with its recordings folder on a
// small tmpfs of its own mount namespace (the test reaches the files through /proc/<pid>/root),
// speech from espeak-ng through a private PulseAudio daemon and the synthetic Parakeet models.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <vector>

#include "app/recording_program_fixture.hpp"
#include "audio/recording/mp4_probe.hpp"
#include "support/headless_program.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using qv::test::Json;

class DiskFull : public qv::test::RecordingProgramFixture {
protected:
    DiskFull() {
        disk_ = qv::test::test_home() / "Videos" / "quorvantelix-v2-recordings";
        fs::create_directories(disk_);
        options_.tmpfs_at = disk_;
        options_.tmpfs_size = "6m";
    }

    // A path of the program's file system as this test reaches it.
    fs::path seen(const fs::path& path) const {
        return fs::path("/proc") / std::to_string(program_->program().pid()) / "root" / path.relative_path();
    }

    fs::path start() {
        EXPECT_EQ(
            program_->call("start_recording_with_devices_and_meeting",
                           Json{{"micDeviceName", "FakeMic (input)"}, {"meetingName", "Full disk"}}, 300),
            "200 null")
            << program_->log();
        EXPECT_TRUE(events_->wait_for_event("recording-started", 60s)) << program_->log();
        auto folder = program_->result("get_meeting_folder_path");
        return folder.is_string() ? fs::path(folder.get<std::string>()) : fs::path();
    }

    // Speaks into the microphone until `done` holds; false when it does not within `limit`.
    bool speak_until(const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto began = std::chrono::steady_clock::now();
        while (!done()) {
            if (std::chrono::steady_clock::now() - began > limit) return false;
            if (!daemon_->play("mic_feed", speech_)) return false;
        }
        return true;
    }

    // Fills the small disk to its last byte; false when it never reports itself full.
    bool fill() {
        int fd = ::open(seen(disk_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        std::vector<char> block(1 << 16, 'x');
        bool full = false;
        // Ever smaller writes, each size until the disk refuses it, down to a single byte.
        for (std::size_t size = block.size(); size > 0 && !full; size /= 2) {
            ssize_t n = 0;
            while ((n = ::write(fd, block.data(), size)) > 0) {
            }
            if (n < 0 && errno != ENOSPC) break;
            full = size == 1 && n < 0;
        }
        ::close(fd);
        return full;
    }
    void free_space() { fs::remove(seen(disk_ / "filler")); }

    double audio_seconds(const fs::path& file) {
        auto length = qv::audio::recording::read_mp4_audio_length(seen(file));
        return length ? static_cast<double>(length->ticks) / length->timescale : 0.0;
    }

    fs::path disk_;
};

TEST_F(DiskFull, SpaceThatReturnsDuringTheRecordingCompletesTheMeeting) {
    const fs::path meeting = start();
    ASSERT_EQ(meeting.parent_path(), disk_) << "the meeting folder lies on the small disk";
    const auto began = std::chrono::steady_clock::now();
    const fs::path checkpoints = meeting / ".checkpoints";
    ASSERT_TRUE(speak_until([&] { return fs::exists(seen(checkpoints / "audio_chunk_000.mp4")); }, 90s))
        << "the first checkpoint\n"
        << program_->log();
    const std::string first = qv::test::read_file(seen(checkpoints / "audio_chunk_000.mp4"));

    ASSERT_TRUE(fill());
    const std::size_t at_full = events_->events().size();
    ASSERT_TRUE(speak_until([&] { return events_->count("recording-error") > 0; }, 90s))
        << "the page was not told of the full disk\n"
        << program_->log();
    auto told = events_->wait_for_event("recording-error", 1s, at_full);
    ASSERT_TRUE(told && told->is_string());
    EXPECT_EQ(told->get<std::string>().rfind("The disk is full", 0), 0u) << *told;
    // The page shows it as a notice while the recording goes on.
    auto notice = events_->wait_for_event("transcription-error", 10s, at_full);
    ASSERT_TRUE(notice) << program_->log();
    EXPECT_EQ((*notice)["phase"], "recording-storage");
    EXPECT_EQ((*notice)["actionable"], false);
    EXPECT_EQ((*notice)["userMessage"], *told);
    // What was saved stays as it was; nothing cut short is taken for a checkpoint.
    EXPECT_EQ(qv::test::read_file(seen(checkpoints / "audio_chunk_000.mp4")), first);
    EXPECT_FALSE(fs::exists(seen(checkpoints / "audio_chunk_001.mp4")));

    free_space();
    ASSERT_TRUE(speak_until([&] { return fs::exists(seen(checkpoints / "audio_chunk_001.mp4")); }, 60s))
        << "the audio kept while the disk was full was not saved once space returned\n"
        << program_->log();
    ASSERT_TRUE(daemon_->play("mic_feed", speech_));
    const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ASSERT_TRUE(stop_and_wait()) << program_->log();

    // The whole recording, the full-disk minute included, is in the meeting's files.
    EXPECT_GE(audio_seconds(meeting / "audio.mp4"), recorded - 3.0) << program_->log();
    EXPECT_LE(audio_seconds(meeting / "audio.mp4"), recorded + 3.0);
    EXPECT_EQ(qv::test::read_file(seen(checkpoints / "audio_chunk_000.mp4")), first);
    auto metadata = Json::parse(qv::test::read_file(seen(meeting / "metadata.json")), nullptr, false);
    ASSERT_TRUE(metadata.is_object());
    EXPECT_EQ(metadata["status"], "completed");
    auto transcripts = Json::parse(qv::test::read_file(seen(meeting / "transcripts.json")), nullptr, false);
    ASSERT_TRUE(transcripts.is_object());
    EXPECT_FALSE(transcripts["segments"].empty());
}

TEST_F(DiskFull, AStopOnAFullDiskSaysSoAndTheRecoveryJoinsTheCheckpointsOnceSpaceReturns) {
    const fs::path meeting = start();
    ASSERT_EQ(meeting.parent_path(), disk_) << "the meeting folder lies on the small disk";
    const fs::path checkpoints = meeting / ".checkpoints";
    ASSERT_TRUE(speak_until([&] { return fs::exists(seen(checkpoints / "audio_chunk_000.mp4")); }, 90s))
        << "the first checkpoint\n"
        << program_->log();
    const std::string first = qv::test::read_file(seen(checkpoints / "audio_chunk_000.mp4"));
    ASSERT_TRUE(daemon_->play("mic_feed", speech_));

    ASSERT_TRUE(fill());
    auto stopped = stop_and_wait();
    ASSERT_TRUE(stopped) << program_->log();
    const Json persistence = (*stopped)["persistence"];
    EXPECT_EQ(persistence["status"], "failed") << persistence;
    EXPECT_EQ(persistence["code"], "AUDIO_SAVE_FAILED") << persistence;
    EXPECT_NE(persistence["message"].get<std::string>().find("The disk is full"), std::string::npos)
        << persistence;
    EXPECT_EQ(qv::test::read_file(seen(checkpoints / "audio_chunk_000.mp4")), first);
    // The audio since the checkpoint is still on the disk: in the tail kept beside the checkpoints,
    // or in a second checkpoint when the tail's room was enough for it.
    EXPECT_FALSE(fs::exists(seen(meeting / "audio.mp4")));
    EXPECT_TRUE(
        Json::parse(qv::test::read_file(seen(meeting / "metadata.json")), nullptr, false).is_object());

    free_space();
    const Json recovered = program_->result("recover_audio_from_checkpoints",
                                            Json{{"meetingFolder", meeting.string()}, {"sampleRate", 48000}});
    EXPECT_EQ(recovered["status"], "success") << recovered;
    // The checkpoint, then the audio kept beside it from then until the disk filled (the sentence).
    EXPECT_EQ(recovered["chunk_count"], 2) << recovered;
    EXPECT_GE(audio_seconds(meeting / "audio.mp4"), audio_seconds(checkpoints / "audio_chunk_000.mp4") + 1.0)
        << program_->log();
}

}  // namespace
