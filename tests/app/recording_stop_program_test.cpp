// The stop of the real program, headless, against a private PulseAudio daemon with speech from
// espeak-ng, the real VAD and synthetic Parakeet models: the command's answers, the staged stop of a
// forty-second recording, the save of a recording that SIGTERM interrupts and the audio a SIGKILL
// leaves for the recovery at the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <set>

#include "app/recording_program_fixture.hpp"
#include "audio/recording/mp4_probe.hpp"
#include "parakeet_engine/parakeet_engine.hpp"
#include "parakeet_engine/support/parakeet_fixture.hpp"
#include "support/headless_program.hpp"
#include "support/pulse_daemon.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using qv::test::HeadlessProgram;
using qv::test::Json;
using qv::test::PulseDaemon;

TEST(StopProgram, NothingRecordingAnswersNullAndTouchesNoFolder) {
    HeadlessProgram app;
    ASSERT_NE(app.port(), 0) << app.log();
    auto events = app.events();
    const fs::path path = qv::test::make_temp_dir("ui") / "missing" / "rec.wav";
    EXPECT_EQ(app.call("stop_recording", Json{{"args", {{"save_path", path.string()}}}}), "200 null");
    EXPECT_EQ(app.call("stop_recording", Json{{"args", Json::array({path.string()})}}), "200 null");
    EXPECT_TRUE(app.program().wait_log("Recording is already stopped")) << app.log();
    EXPECT_FALSE(fs::exists(path.parent_path()));
    const std::string empty = app.call("stop_recording", Json{{"args", Json::array()}});
    EXPECT_EQ(empty.rfind("400 ", 0), 0u) << empty;
    EXPECT_NE(empty.find("missing field `save_path`"), std::string::npos) << empty;
    EXPECT_EQ(events->count("recording-stopped"), 0u);
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

class StopInProgram : public qv::test::RecordingProgramFixture {
protected:
    // The mask many systems give their users: the program's files are private all the same (the
    // models folders, made here before the program starts, included).
    void SetUp() override {
        ::umask(022);
        RecordingProgramFixture::SetUp();
    }

    // Starts on the fake microphone; the meeting folder.
    fs::path start() {
        EXPECT_EQ(
            program_->call("start_recording_with_devices_and_meeting",
                           Json{{"micDeviceName", "FakeMic (input)"}, {"meetingName", "Stop sync"}}, 300),
            "200 null")
            << program_->log();
        auto started = events_->wait_for_event("recording-started", 60s);
        EXPECT_TRUE(started) << program_->log();
        if (started) session_ = (*started)["recording_session_id"];
        auto folder = program_->result("get_meeting_folder_path");
        return folder.is_string() ? fs::path(folder.get<std::string>()) : fs::path();
    }

    std::string session_;
};

TEST_F(StopInProgram, FortySecondsAreStoppedInStagesWithEveryLineAndTheWholeAudio) {
    const fs::path meeting = start();
    ASSERT_FALSE(meeting.empty());
    EXPECT_EQ(mode_of(meeting / ".checkpoints"), 0700u);
    const fs::path checkpoint = meeting / ".checkpoints" / "audio_chunk_000.mp4";
    std::optional<mode_t> checkpoint_mode;
    const auto began = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - began < 40s) {
        ASSERT_TRUE(daemon_->play("mic_feed", speech_));
        if (!checkpoint_mode && fs::exists(checkpoint)) checkpoint_mode = mode_of(checkpoint);
    }
    const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    const std::size_t at_stop = events_->events().size();
    EXPECT_EQ(program_->call(
                  "stop_recording",
                  Json{{"args", {{"save_path", (qv::test::make_temp_dir("ui") / "r.wav").string()}}}}, 600),
              "200 null")
        << program_->log();
    auto stopped = events_->wait_for_event("recording-stopped", 60s, at_stop);
    ASSERT_TRUE(stopped) << program_->log();

    std::vector<std::string> stages;
    Json complete;
    for (std::size_t i = at_stop; i < events_->events().size(); ++i) {
        const auto e = events_->events()[i];
        if (e.name == "recording-stopped") break;
        if (e.name != "recording-shutdown-progress" || e.payload.contains("detailed")) continue;
        stages.push_back(e.payload["stage"].get<std::string>() + " " + e.payload["progress"].dump());
        complete = e.payload;
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"stopping_audio 20", "processing_transcripts 40",
                                                "unloading_model 70", "finalizing 90", "complete 100"}));
    EXPECT_EQ(complete["persistence"].dump(), R"({"status":"saved"})");
    EXPECT_EQ((*stopped)["persistence"], complete["persistence"]);
    EXPECT_EQ((*stopped)["folder_path"], meeting.string());
    EXPECT_EQ((*stopped)["recording_session_id"], session_);
    EXPECT_EQ(events_->count("recording-stopped"), 1u);

    auto length = qv::audio::recording::read_mp4_audio_length(meeting / "audio.mp4");
    ASSERT_TRUE(length) << program_->log();
    const double seconds = static_cast<double>(length->ticks) / length->timescale;
    EXPECT_GE(seconds, 39.0);
    EXPECT_LE(seconds, recorded + 3.0);
    EXPECT_FALSE(fs::exists(meeting / ".checkpoints"));

    // Every line the engine produced for this session is in transcripts.json.
    std::set<std::uint64_t> published;
    for (const auto& e : events_->events())
        if (e.name == "transcript-update" && e.payload["recording_session_id"] == session_)
            published.insert(e.payload["sequence_id"].get<std::uint64_t>());
    ASSERT_FALSE(published.empty()) << program_->log();
    auto transcripts = Json::parse(qv::test::read_file(meeting / "transcripts.json"), nullptr, false);
    ASSERT_TRUE(transcripts.is_object());
    std::set<std::uint64_t> saved;
    std::size_t whole = 0;
    for (const auto& s : transcripts["segments"]) {
        saved.insert(s["sequence_id"].get<std::uint64_t>());
        // The stand-in says its sentence for every utterance, or its first words for a short one.
        const std::string text = s["text"].get<std::string>();
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(std::string(qv::test::STAND_IN_SENTENCE).rfind(text, 0), 0u) << text;
        whole += text == qv::test::STAND_IN_SENTENCE;
    }
    EXPECT_EQ(saved, published);
    EXPECT_GE(whole, 5u) << "forty seconds of the sentence, said about every three seconds";

    // Nobody else reads a word or a second of it: the folder and every file are the owner's alone,
    // the checkpoint the encoder wrote included; and so are the models folders.
    EXPECT_EQ(mode_of(meeting), 0700u);
    for (const char* file : {"audio.mp4", "transcripts.json", "metadata.json", ".audio-finalized"})
        EXPECT_EQ(mode_of(meeting / file), 0600u) << file;
    ASSERT_TRUE(checkpoint_mode) << "no checkpoint within forty seconds";
    EXPECT_EQ(*checkpoint_mode, 0600u);
    const fs::path models = qv::test::test_home() / ".local/share/com.morvek.quorvantelix-v2/models";
    EXPECT_EQ(mode_of(models), 0700u);
    EXPECT_EQ(mode_of(models / "parakeet"), 0700u);
    EXPECT_EQ(program_->result("get_recording_state")["is_recording"], false);
}

TEST_F(StopInProgram, SigtermDuringARecordingSavesItFirst) {
    // A backlog the stand-in cannot work off: each utterance costs it many times its length.
    qv::test::install_default_parakeet_model(qv::test::StandIn::Backlog);
    const fs::path meeting = start();
    ASSERT_FALSE(meeting.empty());
    ASSERT_TRUE(daemon_->play("mic_feed", speech_));
    ASSERT_TRUE(daemon_->play("mic_feed", speech_));
    ASSERT_TRUE(program_->program().wait_log("Processing speech audio chunk", 60s)) << program_->log();

    // The harness waits 60 s for the exit: the drain's few seconds, not the backlog's minutes.
    EXPECT_EQ(program_->terminate(), 0) << program_->log();
    auto length = qv::audio::recording::read_mp4_audio_length(meeting / "audio.mp4");
    ASSERT_TRUE(length) << program_->log();
    EXPECT_GE(static_cast<double>(length->ticks) / length->timescale, 4.0);
    auto metadata = Json::parse(qv::test::read_file(meeting / "metadata.json"), nullptr, false);
    ASSERT_TRUE(metadata.is_object());
    EXPECT_EQ(metadata["status"], "completed");
    EXPECT_TRUE(Json::parse(qv::test::read_file(meeting / "transcripts.json"), nullptr, false).is_object());
    // What transcription could not finish stays recoverable beside the final audio.
    EXPECT_TRUE(fs::exists(meeting / ".checkpoints"));
    EXPECT_TRUE(qv::test::in_order(
        program_->log(),
        {"Application exiting, cleaning up resources...", "Stopping the active recording before exit...",
         "Saving the recording before the exit waits on transcription", "Successfully finalized audio",
         "Waiting for pending transcription chunks", "Transcription did not finish",
         "Recording capture stopped; persistence status: needs attention", "Application cleanup complete"}));
}

// The program's own quit under a recording: the core saves the meeting to the library itself, lines
// and audio, since no page is left to do it; the next start finds it there, and the recovery's folder
// reading says so and counts the same lines.
TEST_F(StopInProgram, QuitDuringARecordingKeepsTheMeetingInTheLibrary) {
    ASSERT_EQ(program_->call("initialize_fresh_database"), "200 null") << program_->log();
    const fs::path meeting = start();
    ASSERT_FALSE(meeting.empty());
    ASSERT_TRUE(daemon_->play("mic_feed", speech_));
    ASSERT_TRUE(events_->wait_for_event("transcript-update", 60s)) << program_->log();
    EXPECT_EQ(program_->call("plugin:process|exit", Json{{"code", 0}}), "200 null");
    ASSERT_EQ(program_->program().wait_for(60s), 0) << program_->log();
    EXPECT_TRUE(program_->program().wait_log("Meeting saved to the library before the exit"))
        << program_->log();

    events_.reset();
    program_ = std::make_unique<HeadlessProgram>(options_);
    ASSERT_NE(program_->port(), 0) << program_->log();
    const Json meetings = program_->result("api_get_meetings");
    ASSERT_EQ(meetings.size(), 1u) << meetings.dump();
    EXPECT_EQ(meetings[0]["title"], "Stop sync");
    const std::string id = meetings[0]["id"];
    EXPECT_EQ(program_->result("api_get_meeting_metadata", Json{{"meetingId", id}})["folder_path"],
              meeting.string());
    const Json saved = program_->result("api_get_meeting", Json{{"meetingId", id}});
    const Json file = Json::parse(qv::test::read_file(meeting / "transcripts.json"), nullptr, false);
    ASSERT_TRUE(file.is_object());
    ASSERT_FALSE(file["segments"].empty());
    ASSERT_EQ(saved["transcripts"].size(), file["segments"].size()) << saved.dump();
    EXPECT_EQ(saved["transcripts"][0]["text"], file["segments"][0]["text"]);
    EXPECT_EQ(saved["transcripts"][0]["source"], file["segments"][0]["source"]);
    EXPECT_TRUE(program_->result("get_meeting_audio", Json{{"meetingId", id}}).is_string());

    const Json contents =
        program_->result("inspect_meeting_folder", Json{{"meetingFolder", meeting.string()}});
    EXPECT_EQ(contents["audio"], "final") << contents.dump();
    EXPECT_EQ(contents["meeting_id"], id);
    EXPECT_EQ(contents["segments"].size(), file["segments"].size());
}

// A SIGKILL at any moment of a recording loses at most the last few seconds: once in the first
// checkpoint's 30 s, once after it. Each kill is followed by a start of the program that recovers
// the meeting through the commands the interrupted-meeting dialog uses.
TEST_F(StopInProgram, SigkillBeforeAndAfterTheFirstCheckpointLosesAtMostFiveSeconds) {
    for (const double kill_at : {8.0, 38.0}) {
        SCOPED_TRACE(kill_at);
        const std::size_t before = events_->events().size();
        const fs::path meeting = start();
        ASSERT_FALSE(meeting.empty());
        std::optional<std::chrono::steady_clock::time_point> began;
        const auto seen = events_->events();
        for (std::size_t i = before; i < seen.size() && !began; ++i)
            if (seen[i].name == "recording-started") began = seen[i].received;
        ASSERT_TRUE(began);
        auto elapsed = [&] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - *began).count();
        };
        while (elapsed() < kill_at) ASSERT_TRUE(daemon_->play("mic_feed", speech_));
        ASSERT_EQ(::kill(program_->program().pid(), SIGKILL), 0);
        const double recorded = elapsed();
        EXPECT_EQ(program_->program().wait_for(30s), 128 + SIGKILL);

        events_.reset();
        program_ = std::make_unique<HeadlessProgram>(options_);
        ASSERT_NE(program_->port(), 0) << program_->log();
        events_ = program_->events();
        const Json folder{{"meetingFolder", meeting.string()}};
        EXPECT_EQ(program_->result("has_audio_checkpoints", folder), true);
        const Json status =
            program_->result("recover_audio_from_checkpoints",
                             Json{{"meetingFolder", meeting.string()}, {"sampleRate", 48000}});
        EXPECT_EQ(status["status"], "success") << status.dump();
        auto length = qv::audio::recording::read_mp4_audio_length(meeting / "audio.mp4");
        ASSERT_TRUE(length) << program_->log();
        const double kept = static_cast<double>(length->ticks) / length->timescale;
        EXPECT_LE(recorded - kept, 5.0) << "recorded " << recorded << " s, recovered " << kept << " s";
        EXPECT_LE(kept, recorded + 1.0) << "no audio is joined twice";
        EXPECT_NEAR(status["estimated_duration_seconds"].get<double>(), kept, 0.1);
    }
}

// An encoder that fails every checkpoint: the page hears of it while the recording goes on, as a
// storage notice, long before the stop reports the audio as not saved.
class FailingEncoderInProgram : public StopInProgram {
protected:
    FailingEncoderInProgram() {
        const fs::path bin = qv::test::make_temp_dir("fakebin");
        // Every encode fails; the other runs (probes, joins) go to the real ffmpeg.
        qv::test::write_file(bin / "ffmpeg",
                             "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = f32le ] && exit 1; done\n"
                             "exec /usr/bin/ffmpeg \"$@\"\n");
        fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        options_.env.emplace_back("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    }
};

TEST_F(FailingEncoderInProgram, CheckpointsThatKeepFailingAreToldDuringTheRecording) {
    const std::size_t before = events_->events().size();
    const fs::path meeting = start();
    ASSERT_FALSE(meeting.empty());
    const auto began = std::chrono::steady_clock::now();
    while (events_->count("recording-error") == 0) {
        ASSERT_LT(std::chrono::steady_clock::now() - began, 120s) << "never told\n" << program_->log();
        ASSERT_TRUE(daemon_->play("mic_feed", speech_));
    }
    auto told = events_->wait_for_event("recording-error", 1s, before);
    ASSERT_TRUE(told && told->is_string());
    EXPECT_EQ(told->get<std::string>().rfind("The recording's audio is not being saved", 0), 0u) << *told;
    // Other notices (speaker identification that cannot reach its models, say) may come first.
    std::optional<Json> notice;
    for (const auto waited = std::chrono::steady_clock::now();
         !notice && std::chrono::steady_clock::now() - waited < 10s;) {
        const auto all = events_->events();
        for (std::size_t i = before; i < all.size() && !notice; ++i) {
            if (all[i].name == "transcription-error" && all[i].payload.is_object() &&
                all[i].payload.value("phase", "") == "recording-storage") {
                notice = all[i].payload;
            }
        }
        if (!notice) events_->wait_for_event("transcription-error", 200ms, all.size());
    }
    ASSERT_TRUE(notice) << program_->log();
    EXPECT_EQ((*notice)["phase"], "recording-storage");
    EXPECT_EQ((*notice)["actionable"], false);
    EXPECT_EQ((*notice)["userMessage"], *told);
    EXPECT_EQ(events_->count("recording-stopped"), 0u) << "told before the stop";
    EXPECT_FALSE(fs::exists(meeting / ".checkpoints" / "audio_chunk_000.mp4"));
    // Told once, not for every chunk that follows.
    ASSERT_TRUE(daemon_->play("mic_feed", speech_));
    EXPECT_EQ(events_->count("recording-error"), 1u);

    auto stopped = stop_and_wait();
    ASSERT_TRUE(stopped) << program_->log();
    EXPECT_EQ((*stopped)["persistence"]["code"], "AUDIO_SAVE_FAILED") << *stopped;
    EXPECT_TRUE(fs::exists(meeting / ".checkpoints" / "audio_tail.raw"));
}

}  // namespace
