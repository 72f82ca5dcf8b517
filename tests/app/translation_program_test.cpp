// Live translation in the real program, headless: speech played into the virtual microphone is
// recognised by the synthetic Parakeet model, assembled into a sentence and translated by the fake
// local LLM server; the stop drains the lanes.
#include <gtest/gtest.h>

#include <chrono>

#include "app/recording_program_fixture.hpp"
#include "summary/summary_engine/model_manager.hpp"
#include "summary/summary_engine/sidecar_fixture.hpp"
#include "support/headless_program.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
namespace se = qv::summary::summary_engine;
using namespace std::chrono_literals;

namespace {

using qv::test::Json;

class TranslationInProgram : public qv::test::RecordingProgramFixture {
protected:
    void SetUp() override {
        const fs::path data = qv::test::test_home() / ".local/share/com.morvek.quorvantelix-v2";
        // The translation model's file with its completion receipt, as a finished download leaves it.
        qv::test::install_finished_model(data, "qwen3.5:4b");
        qv::test::write_file(data / "translation_settings.json",
                             R"({"settings":{"enabled":true,"my_lang":"en","target_lang":"fr"}})");
        RecordingProgramFixture::SetUp();
    }

    qv::test::FakeServerEnv fake_;  // the program inherits QUORVANTELIX_TOLVINARD
};

TEST_F(TranslationInProgram, SpeechIntoTheMicrophoneIsTranslatedAndTheStopDrains) {
    ASSERT_EQ(program_->call("start_recording_with_devices_and_meeting",
                             Json{{"micDeviceName", "FakeMic (input)"}, {"meetingName", "Translated"}}, 300),
              "200 null")
        << program_->log();
    auto started = events_->wait_for_event("recording-started", 60s);
    ASSERT_TRUE(started) << program_->log();
    const Json session = (*started)["recording_session_id"];

    // The microphone's sentence (the synthetic model may also hear something in the system audio).
    auto from_mic = [&]() -> std::optional<Json> {
        for (const auto& e : events_->events())
            if (e.name == "translation-result" && e.payload["source"] == "mic") return e.payload;
        return std::nullopt;
    };
    std::optional<Json> result;
    for (int i = 0; i < 10 && !result; ++i) {
        ASSERT_TRUE(daemon_->play("mic_feed", speech_));
        (void)events_->wait_for_event("translation-result", 5s, events_->events().size());
        result = from_mic();
    }
    ASSERT_TRUE(result) << program_->log();
    EXPECT_EQ((*result)["recording_session_id"], session);
    EXPECT_EQ((*result)["source"], "mic");
    EXPECT_EQ((*result)["target_lang"], "fr");
    // Translation starts at the final fragment, while the line itself may still wait for its speaker,
    // so the line of that sequence can be published after the translation.
    const auto segment = (*result)["segment_id"].get<std::uint64_t>();
    auto line_published = [&] {
        for (const auto& e : events_->events())
            if (e.name == "transcript-update" && e.payload["recording_session_id"] == session &&
                e.payload["sequence_id"].get<std::uint64_t>() == segment)
                return true;
        return false;
    };
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         !line_published() && std::chrono::steady_clock::now() < until;)
        (void)events_->wait_for_event("transcript-update", 1s, events_->events().size());
    EXPECT_TRUE(line_published()) << "awaited the translated segment's line for 60 s: " << result->dump();
    EXPECT_TRUE(program_->program().wait_log("stage=translation_started")) << program_->log();

    auto stopped = stop_and_wait(60s);
    ASSERT_TRUE(stopped) << program_->log();
    EXPECT_EQ((*stopped)["translation_drain_completed"], true) << stopped->dump();
}

// Listen mode: nearby voices and the computer's audio are both voices the user listens to, so the
// microphone's sentence takes the user's language ("I hear") like the system's, not the other side's.
TEST_F(TranslationInProgram, ListenModeTranslatesEachSourceIntoTheUsersLanguage) {
    ASSERT_EQ(program_->call("start_recording_with_devices_and_meeting",
                             Json{{"micDeviceName", "FakeMic (input)"},
                                  {"meetingName", "Webinar"},
                                  {"listenMode", true},
                                  {"listenAudioSource", "both"}},
                             300),
              "200 null")
        << program_->log();
    ASSERT_TRUE(events_->wait_for_event("recording-started", 60s)) << program_->log();
    auto result_from = [&](bool system) -> std::optional<Json> {
        for (const auto& e : events_->events())
            if (e.name == "translation-result" && e.payload["source"].get<std::string>().rfind("system", 0) ==
                                                      (system ? 0u : std::string::npos))
                return e.payload;
        return std::nullopt;
    };
    for (const auto& [sink, system] : {std::pair{"mic_feed", false}, std::pair{"desk", true}}) {
        SCOPED_TRACE(sink);
        std::optional<Json> result = result_from(system);
        for (int i = 0; i < 10 && !result; ++i) {
            ASSERT_TRUE(daemon_->play(sink, speech_));
            (void)events_->wait_for_event("translation-result", 5s, events_->events().size());
            result = result_from(system);
        }
        ASSERT_TRUE(result) << program_->log();
        EXPECT_EQ((*result)["target_lang"], "en") << result->dump();
    }
    ASSERT_TRUE(stop_and_wait(60s)) << program_->log();
}

}  // namespace
