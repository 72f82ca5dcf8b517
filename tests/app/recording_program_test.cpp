// A recording started in the real program, headless, against a private PulseAudio daemon: the
// start's answer and events, the meeting folder, the refusals, pause with speech played into the
// microphone meanwhile, and the state record.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "app/recording_program_fixture.hpp"
#include "audio/recording/recordings_folder.hpp"
#include "parakeet_engine/parakeet_engine.hpp"
#include "parakeet_engine/support/parakeet_fixture.hpp"
#include "support/headless_program.hpp"
#include "support/onnx_telemetry.hpp"
#include "support/pulse_daemon.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::test::HeadlessProgram;
using qv::test::Json;
using qv::test::PulseDaemon;

class RecordingInProgram : public qv::test::RecordingProgramFixture {
protected:
    std::string start(const Json& payload) {
        return program_->call("start_recording_with_devices_and_meeting", payload, 300);
    }

};

TEST_F(RecordingInProgram, ListsTheDaemonsDevicesForTheDock) {
    const Json devices = program_->result("get_audio_devices");
    ASSERT_TRUE(devices.is_array()) << program_->log();
    std::vector<std::string> names;
    for (const auto& d : devices) names.push_back(d["name"].get<std::string>() + " " + d["device_type"].dump());
    EXPECT_NE(std::find(names.begin(), names.end(), R"(FakeMic "Input")"), names.end()) << devices.dump();
    EXPECT_NE(std::find(names.begin(), names.end(), R"(Desk Output "Output")"), names.end()) << devices.dump();
}

TEST_F(RecordingInProgram, StartsPausesAndRefusesASecondStart) {
    // Before any recording: the idle record, key for key.
    EXPECT_EQ(program_->call("get_recording_state"),
              R"(200 {"active_duration":null,"active_transcription":null,"current_pause_duration":null,)"
              R"("is_active":false,"is_paused":false,"is_recording":false,"recording_duration":null,)"
              R"("recording_session_id":null,"total_pause_duration":0.0})");

    ASSERT_EQ(start({{"micDeviceName", "FakeMic (input)"}, {"meetingName", "Weekly sync"}}), "200 null")
        << program_->log();
    auto starting = events_->wait_for_event("recording-starting");
    ASSERT_TRUE(starting);
    EXPECT_EQ(starting->dump(), R"({"message":"Recording initialization started"})");
    auto started = events_->wait_for_event("recording-started");
    ASSERT_TRUE(started) << program_->log();
    const std::string id = (*started)["recording_session_id"];
    const std::string model = qv::parakeet_engine::parakeet_model_specs()[0].name;
    EXPECT_EQ(started->dump(),
              R"({"active_transcription":{"capture_mode":"meeting","engine":"standard","model":")" + model +
                  R"x(","provider":"parakeet"},"devices":["FakeMic (input)","Default System Audio"],)x"
                  R"("message":"Recording started with custom devices and parallel processing",)"
                  R"("recording_session_id":")" +
                  id + R"(","workers":3})");
    const auto names = events_->names();
    EXPECT_LT(std::find(names.begin(), names.end(), "recording-starting"),
              std::find(names.begin(), names.end(), "recording-started"));

    // The meeting folder, under the recordings folder, says the recording is running.
    auto folder = program_->result("get_meeting_folder_path");
    ASSERT_TRUE(folder.is_string());
    const fs::path meeting = folder.get<std::string>();
    EXPECT_EQ(meeting.parent_path(), qv::audio::recording::get_default_recordings_folder());
    EXPECT_TRUE(meeting.filename().string().starts_with("Weekly sync_")) << meeting;
    auto metadata = Json::parse(qv::test::read_file(meeting / "metadata.json"), nullptr, false);
    ASSERT_TRUE(metadata.is_object()) << qv::test::read_file(meeting / "metadata.json");
    EXPECT_EQ(metadata["status"], "recording");
    EXPECT_EQ(program_->result("get_recording_meeting_name"), "Weekly sync");

    // A second start is refused, and announces nothing.
    const std::size_t before = events_->events().size();
    EXPECT_EQ(start({{"micDeviceName", "FakeMic (input)"}}), R"(400 "Recording already in progress")");
    EXPECT_EQ(program_->call("start_recording", Json::object()), R"(400 "Recording already in progress")");

    // Paused: speech played into the microphone reaches no transcription.
    EXPECT_EQ(program_->call("pause_recording"), "200 null");
    ASSERT_TRUE(events_->wait_for_event("recording-paused"));
    auto paused = program_->result("get_recording_state");
    EXPECT_EQ(paused["is_recording"], true);
    EXPECT_EQ(paused["is_paused"], true);
    EXPECT_EQ(paused["is_active"], false);
    EXPECT_EQ(paused["recording_session_id"], id);
    EXPECT_TRUE(paused["current_pause_duration"].is_number());
    EXPECT_EQ(paused["active_transcription"]["provider"], "parakeet");
    const std::size_t at_pause = events_->events().size();
    ASSERT_TRUE(daemon_->play("mic_feed", speech_));
    ASSERT_TRUE(daemon_->play("mic_feed", speech_));
    EXPECT_EQ(events_->wait_for_event("transcription-progress", 3s, at_pause), std::nullopt);

    // Resumed: the same speech does reach it, so the silence above was the pause's doing.
    EXPECT_EQ(program_->call("resume_recording"), "200 null");
    ASSERT_TRUE(events_->wait_for_event("recording-resumed"));
    const std::size_t at_resume = events_->events().size();
    ASSERT_TRUE(daemon_->play("mic_feed", speech_));
    ASSERT_TRUE(daemon_->play("mic_feed", speech_));
    EXPECT_TRUE(events_->wait_for_event("transcription-progress", 60s, at_resume)) << program_->log();
    auto resumed = program_->result("get_recording_state");
    EXPECT_TRUE(resumed["current_pause_duration"].is_null());
    EXPECT_GT(resumed["total_pause_duration"].get<double>(), 0.0);

    // The ordinary stop ends the session the start registered.
    const std::string save = (qv::test::make_temp_dir("saves") / "recording.wav").string();
    EXPECT_EQ(program_->call("stop_recording", Json{{"args", {{"save_path", save}}}}, 300), "200 null");
    auto stopped = events_->wait_for_event("recording-stopped", 60s);
    ASSERT_TRUE(stopped) << program_->log();
    EXPECT_EQ(program_->result("is_recording"), false);

    // The refusals between the second start and the pause emitted nothing of the start.
    for (std::size_t i = before; i < at_pause; ++i) {
        const auto e = events_->events()[i].name;
        EXPECT_NE(e, "recording-starting");
        EXPECT_NE(e, "recording-started");
    }
    // Voice activity and recognition ran on ONNX Runtime: it kept no telemetry.
    EXPECT_FALSE(fs::exists(qv::test::onnx_runtime_telemetry_folder()));
}

}  // namespace
