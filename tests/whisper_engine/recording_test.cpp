// A recording on the Whisper engine in the real program, headless, against a private PulseAudio
// daemon: the generated random-weight model configured as the transcript model, speech from
// espeak-ng into the fake microphone, the staged stop unloading the model, and a configured model
// that is not downloaded refusing the start. The text is the model's scripted words, not a
// recognition of the speech.
#include <gtest/gtest.h>

#include <set>

#include "app/recording_program_fixture.hpp"
#include "database/manager.hpp"
#include "database/repositories/setting.hpp"
#include "support/test_env.hpp"
#include "whisper_engine/support/scripted_backend.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::test::Json;

const fs::path APP_DATA = ".local/share/com.morvek.quorvantelix-v2";

class WhisperRecording : public qv::test::RecordingProgramFixture {
protected:
    // The transcript settings and the model file, in place before the program starts.
    void configure(const std::string& model) {
        const fs::path data = qv::test::test_home() / APP_DATA;
        fs::create_directories(data / "models");
        fs::create_symlink(qv::test::generated_tiny_q5_1(), data / "models" / "ggml-tiny-q5_1.bin");
        auto db = qv::database::DatabaseManager::open_in(data);
        ASSERT_TRUE(db) << db.error().to_string();
        ASSERT_TRUE(qv::database::repositories::setting::SettingsRepository::save_transcript_config(
            db->pool(), "localWhisper", model));
    }
    std::string start() {
        return program_->call("start_recording_with_devices_and_meeting",
                              Json{{"micDeviceName", "FakeMic (input)"}, {"meetingName", "Whisper sync"}},
                              300);
    }
};

class WhisperRecordingOfTinyQ5 : public WhisperRecording {
protected:
    void SetUp() override {
        configure("tiny-q5_1");
        RecordingProgramFixture::SetUp();
    }
};

class WhisperRecordingOfBase : public WhisperRecording {
protected:
    void SetUp() override {
        configure("base");
        RecordingProgramFixture::SetUp();
    }
};

TEST_F(WhisperRecordingOfTinyQ5, TranscribesSpeechAndUnloadsTheModelAtStop) {
    ASSERT_EQ(start(), "200 null") << program_->log();
    auto started = events_->wait_for_event("recording-started", 60s);
    ASSERT_TRUE(started) << program_->log();
    EXPECT_EQ((*started)["active_transcription"]["provider"], "localWhisper") << started->dump();
    EXPECT_EQ((*started)["active_transcription"]["model"], "tiny-q5_1") << started->dump();
    const std::string session = (*started)["recording_session_id"];
    auto folder = program_->result("get_meeting_folder_path");
    ASSERT_TRUE(folder.is_string());
    const fs::path meeting = folder.get<std::string>();

    // One sentence, then the wait: every chunk queued is decoded before the stop can finish, and a
    // decoding takes long on a loaded machine.
    std::optional<Json> update;
    for (int i = 0; i < 3 && !update; ++i) {
        ASSERT_TRUE(daemon_->play("mic_feed", speech_));
        update = events_->wait_for_event("transcript-update", 120s);
    }
    ASSERT_TRUE(update) << program_->log();
    EXPECT_EQ((*update)["text"], "quiet river lantern morning") << update->dump();

    auto stopped = stop_and_wait(120s);
    ASSERT_TRUE(stopped) << program_->log();
    EXPECT_TRUE(program_->program().wait_log("✅ Whisper model 'tiny-q5_1' unloaded successfully"))
        << program_->log();
    EXPECT_TRUE(program_->program().wait_log("Successfully loaded model: tiny-q5_1 with CPU"));
    EXPECT_EQ(program_->result("get_recording_state")["active_transcription"], nullptr);

    Json complete;
    std::set<std::uint64_t> published;
    for (const auto& e : events_->events()) {
        if (e.name == "recording-shutdown-progress" && e.payload["stage"] == "complete") complete = e.payload;
        if (e.name == "transcript-update" && e.payload["recording_session_id"] == session)
            published.insert(e.payload["sequence_id"].get<std::uint64_t>());
    }
    EXPECT_EQ(complete["persistence"].dump(), R"({"status":"saved"})") << complete.dump();
    auto transcripts = Json::parse(qv::test::read_file(meeting / "transcripts.json"), nullptr, false);
    ASSERT_TRUE(transcripts.is_object()) << qv::test::read_file(meeting / "transcripts.json");
    std::set<std::uint64_t> saved;
    for (const auto& s : transcripts["segments"]) {
        saved.insert(s["sequence_id"].get<std::uint64_t>());
        EXPECT_EQ(s["text"], "quiet river lantern morning") << s.dump();
    }
    EXPECT_EQ(saved, published);
}

TEST_F(WhisperRecordingOfBase, AModelThatIsNotDownloadedRefusesTheStart) {
    const std::string answer = start();
    EXPECT_EQ(answer, R"(400 "Model 'base' is not downloaded. Please download it first from the settings.")")
        << program_->log();
    EXPECT_EQ(events_->count("recording-started"), 0u);
    EXPECT_EQ(program_->result("get_recording_state")["is_recording"], false);
}

}  // namespace
