// The recording manager and the tap stream over a scripted device layer and fake taps.
#include "audio/recording_manager.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "audio/capture/backend_config.hpp"
#include "support/scripted_audio_host.hpp"
#include "support/scripted_vad.hpp"

using namespace qv::audio;
using qv::test::ScriptedAudioHost;

namespace {

// A tap that delivers what the test pushes, on the test's thread.
struct FakeTap : qv::platform::ProcessTap {
    std::uint32_t sample_rate() const override { return 48000; }
    std::size_t followed_streams() const override { return 0; }
};

struct FakeSaver : RecordingSaverPort {
    // A copy of the sender the manager hands over; the test reads the mix from it after the stop.
    std::optional<AudioSender> mixed;
    std::optional<std::string> mic, sys;
    void start_accumulation(bool, AudioSender m) override { mixed = m; }
    void set_device_info(std::optional<std::string> a, std::optional<std::string> b) override {
        mic = std::move(a);
        sys = std::move(b);
    }
};

// Options that keep a test fast and independent of the machine: scripted devices, an energy-based
// voice detector, no device monitor and no settling time. Unless a test passes its own opener,
// each tap opens successfully and stays silent.
RecordingManagerOptions options(std::shared_ptr<ScriptedAudioHost> host, capture::TapOpener tap = {}) {
    RecordingManagerOptions o;
    o.streams.host = host;
    o.streams.tap = tap ? tap : [](std::uint32_t, pid_t, qv::platform::TapDataCallback) {
        return qv::expected<std::unique_ptr<qv::platform::ProcessTap>, std::string>(
            std::make_unique<FakeTap>());
    };
    o.pipeline.vad_source = qv::test::energy_source();
    o.device_monitor = false;
    o.settle_wait = std::chrono::milliseconds(0);
    return o;
}

std::shared_ptr<ScriptedAudioHost> host_with_mic() {
    auto host = std::make_shared<ScriptedAudioHost>();
    host->set_devices({qv::test::endpoint("Desk Mic", true)});
    return host;
}

}  // namespace

TEST(RecordingManager, NoDeviceAtAllFailsWithNoStreams) {
    RecordingManager m(options(host_with_mic()));
    auto r = m.start_recording(std::nullopt, std::nullopt, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, RecordingStartError::Kind::Audio);
    EXPECT_EQ(r.error().message, "No audio streams could be created");
    EXPECT_TRUE(m.state()->is_recording());  // the caller cleans up
    // A start that fails on its streams leaves the state recording, so this call is what ends it.
    m.cleanup_without_save();
    EXPECT_FALSE(m.state()->is_recording());
}

TEST(RecordingManager, FailedSystemOpenLeavesTheMicrophoneRecording) {
    auto host = host_with_mic();
    auto saver = std::make_shared<FakeSaver>();
    auto o = options(host, [](std::uint32_t, pid_t, qv::platform::TapDataCallback) {
        return qv::expected<std::unique_ptr<qv::platform::ProcessTap>, std::string>(
            qv::unexpected(std::string("no server")));
    });
    o.saver = saver;
    // The backend is a process-wide setting, so it stays in force for later tests in the same run.
    // It has to be chosen before the start, which opens system audio through the tap opener given
    // in the options.
    capture::set_current_backend(capture::AudioCaptureBackend::CoreAudio);
    RecordingManager m(std::move(o));
    auto r = m.start_recording(devices::AudioDevice{"Desk Mic", devices::DeviceType::Input},
                               devices::AudioDevice{"Desk Output", devices::DeviceType::Output}, true);
    // A missing system stream is tolerated as long as the microphone opened.
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_TRUE(m.stream_manager().has_mic());
    EXPECT_FALSE(m.stream_manager().has_system());
    // Isolation is a property of the tap, so without one the state must not claim it.
    EXPECT_FALSE(m.state()->own_audio_excluded());
    EXPECT_EQ(saver->mic, "Desk Mic");
    // The saver is told the requested device names, even for the source that could not be opened.
    EXPECT_EQ(saver->sys, "Desk Output");

    // Microphone audio flows to the mix; the stop drains it and ends every channel.
    ASSERT_EQ(host->streams.size(), 1u);
    // Delivered on this thread through the stream's own callback: 200 blocks of 480 make 96000
    // samples.
    std::vector<float> block(480, 0.1f);
    for (int i = 0; i < 200; ++i)
        host->streams[0]->on_data({qv::platform::SampleFormat::F32, block.data(), block.size()});
    // Has to come before the loops below, since recv would otherwise wait for more audio.
    m.stop_streams_and_force_flush();
    std::size_t mixed = 0;
    while (auto c = saver->mixed->recv()) mixed += c->samples.size();
    EXPECT_GT(mixed, 0u);
    EXPECT_EQ(r->recv(), std::nullopt);  // the speech channel is closed
    EXPECT_FALSE(m.state()->is_recording());
}

TEST(RecordingManager, MicrophoneFailureStopsTheStartBeforeSystemAudio) {
    auto host = host_with_mic();
    int taps = 0;
    // Counts the attempts to open a tap; the counter is captured by reference and outlives the
    // manager.
    RecordingManager m(options(host, [&](std::uint32_t, pid_t, qv::platform::TapDataCallback) {
        ++taps;
        return qv::expected<std::unique_ptr<qv::platform::ProcessTap>, std::string>(
            std::make_unique<FakeTap>());
    }));
    // The host knows only "Desk Mic", so this name cannot be resolved.
    auto r = m.start_recording(devices::AudioDevice{"Gone Mic", devices::DeviceType::Input},
                               devices::AudioDevice{"Desk Output", devices::DeviceType::Output}, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, RecordingStartError::Kind::Audio);
    EXPECT_NE(r.error().message.find("Gone Mic"), std::string::npos) << r.error().message;
    // The microphone is opened first and its failure ends the start, so no tap was even tried.
    EXPECT_EQ(taps, 0);
    m.cleanup_without_save();
}

TEST(RecordingManager, VadThatCannotBeCreatedIsASpeechRuntimeError) {
    auto o = options(host_with_mic());
    o.pipeline.vad_source = []() -> qv::expected<std::unique_ptr<vad::SpeechProbabilitySource>, std::string> {
        return qv::unexpected(std::string("broken"));
    };
    RecordingManager m(std::move(o));
    auto r =
        m.start_recording(devices::AudioDevice{"Desk Mic", devices::DeviceType::Input}, std::nullopt, false);
    ASSERT_FALSE(r.has_value());
    // A separate kind lets the caller tell a speech detector that cannot start from a device that
    // cannot be opened.
    EXPECT_EQ(r.error().kind, RecordingStartError::Kind::SpeechRuntime);
    // Unlike a stream failure, this one leaves nothing recording, so the test needs no cleanup
    // call.
    EXPECT_FALSE(m.state()->is_recording());
}

TEST(CoreAudioStream, TheEleventhShortBlockEndsTheStreamAfterTheRingDrains) {
    // Holds the callback the stream gave to the tap, so the test can play the audio server and
    // push blocks itself. The ring behind it takes 16 samples.
    qv::platform::TapDataCallback deliver;
    auto capture = capture::CoreAudioCapture::create(
        [&](std::uint32_t, pid_t, qv::platform::TapDataCallback cb) {
            deliver = std::move(cb);
            return qv::expected<std::unique_ptr<qv::platform::ProcessTap>, std::string>(
                std::make_unique<FakeTap>());
        },
        1234, 16);
    ASSERT_TRUE(capture.has_value());
    auto stream = std::move(*capture).stream();
    ASSERT_TRUE(stream.has_value()) << stream.error();
    std::vector<float> block(10, 1.0f);
    deliver(block.data(), block.size());                              // fits whole
    deliver(block.data(), block.size());                              // 6 of 10 fit: the first short block
    for (int i = 0; i < 9; ++i) deliver(block.data(), block.size());  // 10 short in a row: still running
    // The second block was the first short one and the loop adds nine that find the ring full,
    // which makes ten in a row, the most that is tolerated.
    EXPECT_FALSE((*stream)->context().terminate.load());
    deliver(block.data(), block.size());  // the 11th
    EXPECT_TRUE((*stream)->context().terminate.load());
    float out[64];
    // Ending the stream does not throw away what was already queued: the reader still gets the 10
    // samples of the first block and the 6 that fitted from the second.
    std::size_t drained = 0;
    while (std::size_t n = (*stream)->next(out, 64, std::chrono::milliseconds(1))) drained += n;
    EXPECT_EQ(drained, 16u);
    // Ended needs both the termination flag and an empty ring, so it is checked after the drain.
    EXPECT_TRUE((*stream)->ended());

    // One block that fits whole in between resets the count.
    auto again = capture::CoreAudioCapture::create(
        [&](std::uint32_t, pid_t, qv::platform::TapDataCallback cb) {
            // From here on the callback feeds the second stream, which starts with its own count.
            deliver = std::move(cb);
            return qv::expected<std::unique_ptr<qv::platform::ProcessTap>, std::string>(
                std::make_unique<FakeTap>());
        },
        1234, 16);
    auto s2 = std::move(*again).stream();
    ASSERT_TRUE(s2.has_value());
    for (int round = 0; round < 3; ++round) {
        // The ring is empty at the start of a round, so this block fits whole and clears the
        // count.
        deliver(block.data(), block.size());
        // The first of these fits 6 of 10 and the other eight fit nothing, so a round has nine
        // short blocks in a row. Three rounds give 27 in total, far past the limit, and only the
        // reset keeps the stream alive.
        for (int i = 0; i < 9; ++i) deliver(block.data(), block.size());  // fill, then short blocks
        // Emptying the ring is what lets the next round begin with a block that fits.
        while ((*s2)->next(out, 64, std::chrono::milliseconds(1))) {
        }
    }
    EXPECT_FALSE((*s2)->context().terminate.load());
}

TEST(CoreAudioStream, UnknownOwnProcessRefusesToCapture) {
    // Process id 0 means our own process is unknown. Without it our playback could not be told
    // apart from other programs, so creation fails before any stream is requested.
    auto c = capture::CoreAudioCapture::create(capture::pulse_tap_opener(), 0);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error(), "Quorvantelix audio process is unavailable; cannot safely exclude playback");
}
