#pragma once
// The real program, headless, ready to record: a private PulseAudio daemon with a fake microphone
// fed through a null sink, a spoken sentence from espeak-ng to play into it, and the first catalogue
// Parakeet model installed where the program looks (synthetic, with the real files' sizes).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "parakeet_engine/parakeet_engine.hpp"
#include "parakeet_engine/support/parakeet_fixture.hpp"
#include "support/headless_program.hpp"
#include "support/pulse_daemon.hpp"
#include "support/test_env.hpp"

namespace qv::test {

inline void install_default_parakeet_model(StandIn kind = StandIn::Sentence) {
    const auto spec = qv::parakeet_engine::parakeet_model_specs()[0];
    install_program_stand_in(
        test_home() / ".local/share/com.morvek.quorvantelix-v2/models/parakeet" / spec.name, kind);
}

class RecordingProgramFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        daemon_ = PulseDaemon::start(
            {PulseDaemon::null_sink("desk", "Desk Output"), PulseDaemon::null_sink("mic_feed", "Mic Feed"),
             PulseDaemon::virtual_source("fake_mic", "mic_feed", "FakeMic"), "set-default-sink desk",
             "set-default-source fake_mic"},
            &reason);
        ASSERT_TRUE(daemon_) << reason;
        daemon_->use_in_this_process();  // the program inherits PULSE_SERVER
        auto wav = PulseDaemon::speech_wav(STAND_IN_SENTENCE, make_temp_dir("speech"));
        ASSERT_TRUE(wav);
        speech_ = *wav;
        install_default_parakeet_model();
        program_ = std::make_unique<HeadlessProgram>(options_);
        ASSERT_NE(program_->port(), 0) << program_->log();
        events_ = program_->events();
    }
    void TearDown() override {
        events_.reset();
        program_.reset();
    }

    // Stops the recording through the command and waits for the "recording-stopped" that follows
    // the call; its payload, or nothing within `limit`.
    std::optional<Json> stop_and_wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        const std::size_t at_stop = events_->events().size();
        EXPECT_EQ(
            program_->call("stop_recording",
                           Json{{"args", {{"save_path", (make_temp_dir("ui") / "r.wav").string()}}}}, 600),
            "200 null")
            << program_->log();
        return events_->wait_for_event("recording-stopped", limit, at_stop);
    }

    ProgramOptions options_;  // set before SetUp runs
    std::unique_ptr<PulseDaemon> daemon_;
    std::filesystem::path speech_;
    std::unique_ptr<HeadlessProgram> program_;
    std::unique_ptr<EventStream> events_;
};

}  // namespace qv::test
