// A recording of the real program, headless, with the streaming engine chosen in the stored
// translation settings: speech played into the private PulseAudio daemon's microphone streams to
// the fake server, its texts become the live transcript and the stop saves them (or reports why not).
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "app/recording_program_fixture.hpp"
#include "platform/paths.hpp"
#include "support/test_env.hpp"
#include "voxtral_engine/fake_server.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using qv::test::FakeSepharune;
using qv::test::Json;

Json final_after(double seconds, const std::string& text) {
    Json send = {{"session_id", "$session"}, {"type", "final"}, {"text", text}};
    return seconds > 0 ? Json{{"after", seconds}, {"send", send}} : Json{{"send", send}};
}

// A session that says «Budget review.» at its first audio and ends with «Moves to Thursday.».
Json session_script(std::optional<double> final_delay) {
    Json script = {
        {"audio#0",
         {Json{{"send", {{"session_id", "$session"}, {"type", "text"}, {"text", "Budget review. Moves"}}}}}}};
    if (final_delay) script["finish"] = {final_after(*final_delay, "Budget review. Moves to Thursday.")};
    return script;
}

class StreamingRecording : public qv::test::RecordingProgramFixture {
protected:
    // The fake's scenario: the first session's script; later ones answer at once.
    void SetUp() override {}
    void begin(std::optional<double> first_final_delay) {
        fake_.write(Json{{"sessions", Json::array({session_script(first_final_delay)})},
                         {"later_sessions", session_script(0.0)}});
        fake_.set_env();  // the program inherits this process's environment
        const fs::path data = *qv::platform::app_data_dir();
        fs::create_directories(data);
        qv::test::write_file(data / "translation_settings.json", Json{{"settings",
                                                                       {{"enabled", false},
                                                                        {"my_lang", "fr"},
                                                                        {"target_lang", "en"},
                                                                        {"outbound_target_lang", nullptr},
                                                                        {"inbound_target_lang", nullptr},
                                                                        {"speaker_id_v2_enabled", false},
                                                                        {"live_asr_engine", "voxtral"},
                                                                        {"voxtral_delay_ms", 480}}}}
                                                                     .dump());
        RecordingProgramFixture::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(program_->result("voxtral_prepare", Json{{"delayMs", 480}})["ready"], true)
            << program_->log();
        ASSERT_EQ(
            program_->call("start_recording_with_devices_and_meeting",
                           Json{{"micDeviceName", "FakeMic (input)"}, {"meetingName", "Streaming"}}, 300),
            "200 null")
            << program_->log();
        auto started = events_->wait_for_event("recording-started", 60s);
        ASSERT_TRUE(started) << program_->log();
        session_ = (*started)["recording_session_id"];
        EXPECT_EQ((*started)["active_transcription"]["engine"], "voxtral");
        meeting_ = program_->result("get_meeting_folder_path").get<std::string>();
        ASSERT_TRUE(daemon_->play("mic_feed", speech_));
    }

    // Waits until the fake has read the first session's "finish": its speech ended before the stop.
    bool finish_read() {
        for (int i = 0; i < 6000; ++i) {
            std::string first;
            for (const auto& line : fake_.lines_read()) {
                const Json v = Json::parse(line);
                if (v["type"] == "start" && first.empty()) first = v["session_id"];
                if (v["type"] == "finish" && v["session_id"] == first) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Stops; the "recording-stopped" payload.
    Json stop() {
        const std::size_t at = events_->events().size();
        EXPECT_EQ(
            program_->call(
                "stop_recording",
                Json{{"args", {{"save_path", (qv::test::make_temp_dir("ui") / "r.wav").string()}}}}, 600),
            "200 null")
            << program_->log();
        auto stopped = events_->wait_for_event("recording-stopped", 120s, at);
        EXPECT_TRUE(stopped) << program_->log();
        return stopped ? *stopped : Json();
    }

    std::vector<std::string> published() {
        std::vector<std::string> out;
        for (const auto& e : events_->events())
            if (e.name == "transcript-update" && e.payload["recording_session_id"] == session_)
                out.push_back(e.payload["text"]);
        return out;
    }
    std::vector<std::string> saved() {
        std::vector<std::string> out;
        auto transcripts = Json::parse(qv::test::read_file(meeting_ / "transcripts.json"), nullptr, false);
        if (!transcripts.is_object()) return out;
        for (const auto& s : transcripts["segments"]) out.push_back(s["text"]);
        return out;
    }
    static bool has(const std::vector<std::string>& texts, const std::string& text) {
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

    FakeSepharune fake_;
    std::string session_;
    fs::path meeting_;
};

TEST_F(StreamingRecording, SpeechBecomesTheLiveTranscriptAndIsSaved) {
    begin(0.0);
    ASSERT_TRUE(finish_read()) << program_->log();
    ASSERT_TRUE(events_->wait_for_event("transcript-update", 60s)) << program_->log();
    const Json stopped = stop();
    std::set<std::string> sources;
    for (const auto& e : events_->events())
        if (e.name == "transcript-update") sources.insert(e.payload["source"].get<std::string>());
    EXPECT_TRUE(sources.count("mic")) << Json(sources).dump();
    EXPECT_EQ(stopped["persistence"].dump(), R"({"status":"saved"})") << program_->log();
    const auto texts = published();
    EXPECT_TRUE(has(texts, "Budget review.") && has(texts, "Moves to Thursday.")) << Json(texts).dump();
    EXPECT_EQ(saved(), texts);
    EXPECT_EQ(events_->count("transcription-error"), 0u) << program_->log();
}

TEST_F(StreamingRecording, TheStopWaitsForAFinalThatComesTwentySecondsAfterTheFinish) {
    begin(20.0);
    ASSERT_TRUE(finish_read()) << program_->log();
    const Json stopped = stop();
    EXPECT_EQ(stopped["persistence"].dump(), R"({"status":"saved"})") << program_->log();
    EXPECT_TRUE(has(saved(), "Moves to Thursday.")) << Json(saved()).dump();
    EXPECT_EQ(saved(), published());
    EXPECT_EQ(events_->count("transcription-error"), 0u) << program_->log();
}

TEST_F(StreamingRecording, AFinalThatNeverComesIsReportedAndTheTranscriptIsIncomplete) {
    begin(std::nullopt);
    ASSERT_TRUE(finish_read()) << program_->log();
    // The session's own flush deadline and the stop's drain deadline are 30 s apart by exactly the
    // time between its "finish" and the stop; when both have passed at a turn, the loop names the
    // drain. With the stop a moment after the "finish", a loop thread that waits its turn on a loaded
    // machine misses the gap, so the stop comes two seconds later: no event marks a gap of time.
    std::this_thread::sleep_for(2s);
    const Json stopped = stop();
    EXPECT_EQ(stopped["persistence"]["status"], "failed");
    EXPECT_EQ(stopped["persistence"]["code"], "TRANSCRIPTION_INCOMPLETE");
    std::vector<std::string> errors;
    for (const auto& e : events_->events())
        if (e.name == "transcription-error") errors.push_back(e.payload["error"]);
    EXPECT_EQ(errors,
              (std::vector<std::string>{
                  "Voxtral utterance flush timed out; recognition stopped with an unfinished transcript."}))
        << program_->log();
    EXPECT_TRUE(has(saved(), "Budget review.")) << "what was published stays";
}

}  // namespace
