// A microphone lost during a recording of the real program, headless, against a private PulseAudio
// daemon: sinks "MeetOut" (the default output), "MicFeed" and "SpareFeed"; virtual sources "FakeMic"
// and "SpareMic" over their monitors. FakeMic is unplugged by unloading its module; speech from
// espeak-ng is played into the feeds, transcribed by the synthetic Parakeet model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "app/recording_program_fixture.hpp"
#include "recording/audio_probe.hpp"
#include "support/headless_program.hpp"
#include "support/pulse_daemon.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::test::HeadlessProgram;
using qv::test::Json;
using qv::test::PulseDaemon;

const std::vector<std::string> FAKE_MIC = {"source_name=fake_mic", "master=mic_feed.monitor",
                                           "source_properties=device.description=FakeMic"};

class MicFallbackInProgram : public ::testing::Test {
protected:
    // The daemon with its sinks, SpareMic when asked, and FakeMic as a module of its own.
    void start_daemon(bool spare) {
        std::vector<std::string> script = {
            PulseDaemon::null_sink("meet_out", "MeetOut"), PulseDaemon::null_sink("mic_feed", "MicFeed"),
            PulseDaemon::null_sink("spare_feed", "SpareFeed"), "set-default-sink meet_out"};
        if (spare) {
            script.push_back(PulseDaemon::virtual_source("spare_mic", "spare_feed", "SpareMic"));
            script.push_back("set-default-source spare_mic");
        }
        std::string reason;
        daemon_ = PulseDaemon::start(script, &reason);
        ASSERT_TRUE(daemon_) << reason;
        fake_mic_ = daemon_->load_module("module-virtual-source", FAKE_MIC);
        ASSERT_TRUE(fake_mic_);
        if (!spare) {
            ASSERT_EQ(daemon_->pactl({"set-default-source", "fake_mic"}), 0);
        }
        daemon_->use_in_this_process();
        auto wav = PulseDaemon::speech_wav("The budget review moves to Thursday afternoon",
                                           qv::test::make_temp_dir("speech"));
        ASSERT_TRUE(wav);
        speech_ = *wav;
        qv::test::install_default_parakeet_model();
        program_ = std::make_unique<HeadlessProgram>();
        ASSERT_NE(program_->port(), 0) << program_->log();
        events_ = program_->events();
    }
    void TearDown() override {
        events_.reset();
        program_.reset();
    }

    // A recording on FakeMic; its meeting folder.
    fs::path record_on_fake_mic() {
        EXPECT_EQ(
            program_->call("start_recording_with_devices_and_meeting",
                           Json{{"micDeviceName", "FakeMic (input)"}, {"meetingName", "Fallback"}}, 300),
            "200 null")
            << program_->log();
        EXPECT_TRUE(events_->wait_for_event("recording-started", 60s)) << program_->log();
        EXPECT_TRUE(program_->program().wait_log("[DEVICE_EVENTS] Background event processor started"))
            << program_->log();
        const Json folder = program_->result("get_meeting_folder_path");
        return folder.is_string() ? fs::path(folder.get<std::string>()) : fs::path();
    }
    void unplug_fake_mic() { ASSERT_TRUE(daemon_->unload_module(*fake_mic_)); }

    // Plays the sentence into `sink` until a microphone line published from `from` on arrives.
    bool microphone_line_after(const std::string& sink, std::size_t from) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (!daemon_->play(sink, speech_) || !daemon_->play(sink, speech_)) return false;
            while (events_->wait_for_event("transcript-update", 20s, from)) {
                const auto all = events_->events();
                for (std::size_t i = from; i < all.size(); ++i)
                    if (all[i].name == "transcript-update" &&
                        all[i].payload["source"].get<std::string>().starts_with("mic"))
                        return true;
                from = all.size();
            }
        }
        return false;
    }

    void stop() {
        const std::string save = (qv::test::make_temp_dir("ui") / "r.wav").string();
        EXPECT_EQ(program_->call("stop_recording", Json{{"args", {{"save_path", save}}}}, 600), "200 null");
        EXPECT_TRUE(events_->wait_for_event("recording-stopped", 120s)) << program_->log();
    }

    std::unique_ptr<PulseDaemon> daemon_;
    std::optional<std::uint32_t> fake_mic_;
    fs::path speech_;
    std::unique_ptr<HeadlessProgram> program_;
    std::unique_ptr<qv::test::EventStream> events_;
};

TEST_F(MicFallbackInProgram, UnpluggedMicrophoneFallsBackToTheDefaultSourceWhichIsTranscribedAndSaved) {
    start_daemon(true);
    const fs::path meeting = record_on_fake_mic();
    ASSERT_FALSE(meeting.empty());

    unplug_fake_mic();
    auto switched = events_->wait_for_event("mic-device-switched", 60s);
    ASSERT_TRUE(switched) << program_->log();
    EXPECT_EQ(switched->dump(), R"({"device_name":"SpareMic"})");
    EXPECT_TRUE(program_->program().wait_log("[MIC_FALLBACK] Falling back 'FakeMic' → 'SpareMic'"));
    EXPECT_TRUE(program_->program().wait_log("[HOT_SWAP] Mic hot-swap to 'SpareMic' completed"));
    // The device monitor follows the new microphone.
    EXPECT_TRUE(program_->program().wait_log("[DEVICE_MONITOR] Updated tracked mic: 'FakeMic' → 'SpareMic'"))
        << program_->log();

    // Speech into SpareMic's feed is the microphone's now.
    EXPECT_TRUE(microphone_line_after("spare_feed", events_->events().size())) << program_->log();

    // FakeMic coming back moves nothing: SpareMic is still the microphone.
    fake_mic_ = daemon_->load_module("module-virtual-source", FAKE_MIC);
    ASSERT_TRUE(fake_mic_);
    EXPECT_TRUE(microphone_line_after("spare_feed", events_->events().size())) << program_->log();
    EXPECT_EQ(events_->count("mic-device-switched"), 1u);
    EXPECT_EQ(events_->count("mic-swap-failed"), 0u);

    stop();
    // Nothing but SpareMic ever carried sound, so loud samples in the saved audio are its speech.
    const auto samples = qv::test::decode_mono(meeting / "audio.mp4");
    ASSERT_FALSE(samples.empty()) << program_->log();
    float peak = 0;
    for (float s : samples) peak = std::max(peak, std::fabs(s));
    EXPECT_GT(peak, 0.05f);
    auto transcripts = Json::parse(qv::test::read_file(meeting / "transcripts.json"), nullptr, false);
    ASSERT_TRUE(transcripts.is_object());
    const auto& segments = transcripts["segments"];
    EXPECT_TRUE(std::any_of(segments.begin(), segments.end(), [](const Json& s) {
        return s["source"].get<std::string>().starts_with("mic");
    })) << transcripts.dump();
}

TEST_F(MicFallbackInProgram, WithOnlyMonitorsLeftThreeFailuresExhaustRecovery) {
    start_daemon(false);
    ASSERT_FALSE(record_on_fake_mic().empty());

    unplug_fake_mic();
    // The monitor reports the missing microphone again every other check; each fallback fails.
    std::size_t from = 0;
    for (int i = 0; i < 3; ++i) {
        auto failed = events_->wait_for_event("mic-swap-failed", 60s, from);
        ASSERT_TRUE(failed) << program_->log();
        EXPECT_EQ(
            failed->dump(),
            R"({"device_name":"FakeMic","error":"Failed to query default input: No default input device found"})");
        const auto all = events_->events();
        for (std::size_t k = from; k < all.size(); ++k)
            if (all[k].name == "mic-swap-failed") {
                from = k + 1;
                break;
            }
    }
    auto exhausted = events_->wait_for_event("mic-recovery-exhausted", 30s);
    ASSERT_TRUE(exhausted) << program_->log();
    EXPECT_EQ(exhausted->dump(), R"({"device_name":"FakeMic"})");
    // The next report only logs that recovery is over.
    EXPECT_TRUE(
        program_->program().wait_log("[MIC_FALLBACK] 3 failed attempts reached — giving up on 'FakeMic' "
                                     "(terminal event already announced)",
                                     60s))
        << program_->log();
    EXPECT_EQ(events_->count("mic-swap-failed"), 3u);
    EXPECT_EQ(events_->count("mic-recovery-exhausted"), 1u);
    stop();
}

}  // namespace
