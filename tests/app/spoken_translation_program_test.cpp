// Spoken translation in the real program, headless: a sentence said into the virtual microphone is
// translated and spoken by the glimvoran server the build placed beside the program (found with no
// setting), onto an output device of a private PulseAudio daemon, whose monitor is recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "app/recording_program_fixture.hpp"
#include "summary/summary_engine/model_manager.hpp"
#include "summary/summary_engine/sidecar_fixture.hpp"
#include "support/headless_program.hpp"
#include "support/test_env.hpp"
#include "translation/monitor_recording.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using qv::test::Json;

constexpr const char* TRANSLATION = "Bonjour tout le monde, la réunion commence maintenant.";

// Where the translated text comes from: the local LLM server's stand-in answers every request with
// TRANSLATION. Nothing else in the test depends on how the text was made.
struct TranslationText {
    TranslationText() {
        llm.set("FAKE_TOLVINARD_REPLY", Json{{"type", "response"}, {"text", TRANSLATION}}.dump());
    }
    qv::test::FakeServerEnv llm;  // the program inherits QUORVANTELIX_TOLVINARD
};

// The loudest 50 ms of the recording, as RMS.
double loudest_rms(const std::vector<float>& mono, std::uint32_t rate) {
    const std::size_t window = rate / 20;
    double best = 0;
    for (std::size_t at = 0; at + window <= mono.size(); at += window) {
        double sum = 0;
        for (std::size_t i = at; i < at + window; ++i) sum += static_cast<double>(mono[i]) * mono[i];
        best = std::max(best, std::sqrt(sum / static_cast<double>(window)));
    }
    return best;
}

class SpokenTranslationInProgram : public qv::test::RecordingProgramFixture {
protected:
    void SetUp() override {
        const fs::path data = qv::test::test_home() / ".local/share/com.morvek.quorvantelix-v2";
        qv::test::install_finished_model(data, "qwen3.5:4b");
        qv::test::write_file(data / "translation_settings.json", Json{{"settings",
                                                                       {{"enabled", true},
                                                                        {"my_lang", "en"},
                                                                        {"target_lang", "fr"},
                                                                        {"spoken_enabled", true},
                                                                        {"tts_voice", "ff_siwis"},
                                                                        {"output_device", "SpeechOut"}}}}
                                                                     .dump());
        // The program finds the server beside itself, and starts it on a port of this test's own.
        ::unsetenv("QUORVANTELIX_GLIMVORAN");
        ::setenv("QUORVANTELIX_TTS_PORT", std::to_string(qv::test::refused_loopback_port()).c_str(), 1);
        RecordingProgramFixture::SetUp();
        ASSERT_TRUE(daemon_->load_module(
            "module-null-sink", {"sink_name=speech_out", "sink_properties=device.description=SpeechOut"}));
    }
    void TearDown() override {
        RecordingProgramFixture::TearDown();
        ::unsetenv("QUORVANTELIX_TTS_PORT");
    }

    // The index of the first "spoken-translation-status" at or after event `from` whose state is
    // one of `states`; nothing within `limit`.
    std::optional<std::size_t> wait_status(std::initializer_list<const char*> states, std::size_t from,
                                           std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto all = events_->events();
            for (std::size_t i = from; i < all.size(); ++i) {
                if (all[i].name != "spoken-translation-status") continue;
                for (const char* state : states)
                    if (all[i].payload["state"] == state) return i;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            (void)events_->wait_for_event("spoken-translation-status", 1s, all.size());
        }
    }
    Json event(std::size_t i) { return events_->events()[i].payload; }

    TranslationText text_;
};

TEST_F(SpokenTranslationInProgram, ATranslatedSentenceIsHeardOnTheOutputDevice) {
    qv::test::MonitorRecording heard(*daemon_, "speech_out", 1);
    ASSERT_EQ(program_->call("start_recording_with_devices_and_meeting",
                             Json{{"micDeviceName", "FakeMic (input)"}, {"meetingName", "Spoken"}}, 300),
              "200 null")
        << program_->log();
    ASSERT_TRUE(events_->wait_for_event("recording-started", 60s)) << program_->log();

    std::optional<Json> result;
    for (int i = 0; i < 10 && !result; ++i) {
        ASSERT_TRUE(daemon_->play("mic_feed", speech_));
        for (const auto& e : events_->events())
            if (e.name == "translation-result" && e.payload["source"] == "mic") result = e.payload;
        if (!result) (void)events_->wait_for_event("translation-result", 5s, events_->events().size());
    }
    ASSERT_TRUE(result) << program_->log();
    EXPECT_EQ((*result)["translated"], TRANSLATION) << result->dump();

    const auto speaking = wait_status({"speaking", "error"}, 0, 60s);
    ASSERT_TRUE(speaking) << program_->log();
    ASSERT_EQ(event(*speaking)["state"], "speaking") << event(*speaking).dump() << program_->log();
    const auto ended = wait_status({"idle", "error"}, *speaking + 1, 60s);
    ASSERT_TRUE(ended) << program_->log();
    EXPECT_EQ(event(*ended)["state"], "idle") << event(*ended).dump() << program_->log();
    heard.catch_up();

    const auto samples = heard.stop();
    const double rms = loudest_rms(samples, qv::test::MonitorRecording::RATE);
    EXPECT_GT(rms, 0.02) << "the output device heard " << samples.size() << " samples";
    EXPECT_TRUE(program_->program().wait_log("Spoken translation: TTS sidecar healthy on port"))
        << program_->log();

    EXPECT_TRUE(stop_and_wait(60s)) << program_->log();
}

}  // namespace
