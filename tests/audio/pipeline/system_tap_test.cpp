// System-audio capture and a whole recording against a private PulseAudio daemon, with speech made
// by espeak-ng and played by paplay (another program) or by this process itself.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <thread>

#include "audio/capture/backend_config.hpp"
#include "audio/devices/audio_wake.hpp"
#include "audio/recording_manager.hpp"
#include "platform/linux/pulse_audio_host.hpp"
#include "platform/process_tap.hpp"
#include "support/pulse_daemon.hpp"
#include "support/test_env.hpp"

using namespace qv::audio;
using qv::test::PulseDaemon;

namespace {

// Each test gets a daemon of its own with two sinks and a virtual microphone. Whatever is played
// into mic_feed is heard on "Test Mic", and whatever is played into desk, the default sink, is
// system audio.
class SystemTapTest : public testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        daemon_ = PulseDaemon::start(
            {
                PulseDaemon::null_sink("desk", "Desk Output"),
                PulseDaemon::null_sink("mic_feed", "Mic Feed"),
                PulseDaemon::virtual_source("test_mic", "mic_feed", "Test Mic"),
                "set-default-sink desk",
            },
            &reason);
        // A fatal failure in SetUp keeps the test body from running, so the tests can use the
        // daemon without checking it.
        ASSERT_TRUE(daemon_) << reason;
        // Has to come before the host is made, so that the host and the taps opened later in this
        // process connect to the private daemon.
        daemon_->use_in_this_process();
        host_ = qv::platform::linux_pulse::make_pulse_audio_host(std::chrono::seconds(5));
        auto dir = qv::test::make_temp_dir("speech");
        auto wav = PulseDaemon::speech_wav("The budget review moves to Thursday afternoon", dir);
        ASSERT_TRUE(wav);
        speech_ = *wav;
    }

    // Declared before the host and so destroyed after it, which keeps the server up while the host
    // is torn down.
    std::unique_ptr<PulseDaemon> daemon_;
    std::shared_ptr<qv::platform::AudioHost> host_;
    std::filesystem::path speech_;
};

// Energy the tap delivered.
struct TapProbe {
    // Written from the tap's callback and read by the test thread while audio is flowing, hence
    // the atomics.
    std::atomic<double> energy{0};
    std::atomic<std::size_t> samples{0};
    qv::platform::TapDataCallback callback() {
        // Captures the probe by address, so the probe has to be declared before the tap that calls
        // it.
        return [this](const float* p, std::size_t n) {
            double e = 0;
            for (std::size_t i = 0; i < n; ++i) e += static_cast<double>(p[i]) * p[i];
            // A separate load and store, so the sum is exact only as long as one thread at a time
            // runs the callback.
            energy = energy + e;
            samples += n;
        };
    }
};

}  // namespace

TEST_F(SystemTapTest, OwnPlaybackNeverReachesTheTapWhileOtherProgramsDo) {
    TapProbe probe;
    // Passing our own process id tells the tap whose playback to leave out.
    auto tap = qv::platform::open_process_tap(48000, ::getpid(), probe.callback());
    ASSERT_TRUE(tap) << tap.error();

    // A loud tone from this process on the same sink.
    std::atomic<std::uint64_t> phase{0};
    qv::platform::HostDevice desk;
    desk.id = "desk";
    auto own = host_->open_output(
        desk, {48000, 1, qv::platform::SampleFormat::F32, "float32le"}, qv::platform::OutputOptions{},
        [&](const qv::platform::OutputBuffer& b) {
            auto* out = static_cast<float*>(b.data);
            for (std::size_t i = 0; i < b.samples; ++i)
                out[i] = 0.5f * std::sin(2 * M_PI * 440.0 * (phase++) / 48000.0);
        },
        nullptr);
    ASSERT_TRUE(own) << own.error();
    ASSERT_TRUE((*own)->play());

    // Only our own tone: the tap delivers silence.
    while (phase < 48000) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Without this the zero energy below would prove nothing, because a tap that never delivered
    // would pass as well.
    EXPECT_GT(probe.samples.load(), 0u);
    // Exactly zero, not merely quiet: our tone is absent from the tap, although a full second of
    // it has been rendered by now.
    EXPECT_EQ(probe.energy.load(), 0.0);
    // The tap follows streams one by one, and our own is not among them.
    EXPECT_EQ((*tap)->followed_streams(), 0u);

    // Another program on the same sink: its speech arrives.
    const std::uint64_t before_play = phase;
    ASSERT_TRUE(daemon_->play("desk", speech_));   // paplay waits until the speech has played
    // At least another second of our tone was rendered while the speech played, so the tap kept
    // the two apart on the same sink at the same time.
    EXPECT_GT(phase.load(), before_play + 48000);  // our tone kept playing meanwhile
    EXPECT_GT(probe.energy.load(), 1.0);
}

TEST_F(SystemTapTest, RecordingDeliversSpeechFromBothSourcesAndTheMix) {
    struct Saver : RecordingSaverPort {
        std::optional<AudioSender> mixed;
        void start_accumulation(bool, AudioSender m) override { mixed = m; }
        void set_device_info(std::optional<std::string>, std::optional<std::string>) override {}
    };
    auto saver = std::make_shared<Saver>();
    // No tap opener and no voice-activity source are set here, so the recording runs on the real
    // defaults.
    RecordingManagerOptions o;
    o.streams.host = host_;
    o.saver = saver;
    o.monitor_intervals = {std::chrono::milliseconds(200), std::chrono::milliseconds(200),
                           std::chrono::milliseconds(500)};
    capture::set_current_backend(capture::AudioCaptureBackend::CoreAudio);
    RecordingManager m(std::move(o));
    auto speech = m.start_recording(devices::AudioDevice{"Test Mic", devices::DeviceType::Input},
                                    devices::AudioDevice{"Desk Output", devices::DeviceType::Output}, true);
    ASSERT_TRUE(speech.has_value()) << speech.error().message;
    EXPECT_TRUE(m.state()->own_audio_excluded());
    // Durations below are taken relative to this point, so the time spent opening the streams does
    // not count.
    const double opened_at = m.state()->get_recording_duration().value_or(0);

    // Filled by the mixer thread and read here only after mixer.get(), which makes the access
    // ordered without a lock. The same holds for segments and its reader.
    std::vector<float> mixed_samples;
    auto mixer = std::async(std::launch::async, [&] {
        while (auto c = saver->mixed->recv())
            mixed_samples.insert(mixed_samples.end(), c->samples.begin(), c->samples.end());
    });
    std::vector<AudioChunk> segments;
    auto reader = std::async(std::launch::async, [&] {
        while (auto c = speech->recv()) segments.push_back(std::move(*c));
    });

    // Both clips play at once, each call blocking its thread until its clip is over, so the two
    // sources overlap in the recording.
    auto mic = std::async(std::launch::async, [&] { return daemon_->play("mic_feed", speech_); });
    auto sys = std::async(std::launch::async, [&] { return daemon_->play("desk", speech_); });
    ASSERT_TRUE(mic.get());
    ASSERT_TRUE(sys.get());
    // Keeps recording until 10 s after the start, which adds silence behind the speech and makes
    // the length comparison below meaningful.
    while (m.state()->get_recording_duration().value_or(0) < opened_at + 10.0)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Read before the stop, so the time the flush takes is not counted.
    const double duration = *m.state()->get_recording_duration() - opened_at;
    // Closes both channels. The two reader threads leave their loops only then, so waiting for
    // them any earlier would hang.
    m.stop_streams_and_force_flush();
    mixer.get();
    reader.get();

    int mic_segments = 0, sys_segments = 0;
    for (const auto& s : segments) {
        EXPECT_EQ(s.sample_rate, 16000u);
        if (s.device_type == DeviceType::Microphone) {
            ++mic_segments;
            EXPECT_EQ(s.speaker_label, "mic");
        } else {
            ++sys_segments;
            EXPECT_EQ(s.speaker_label, "system");
            // The tap leaves out our own playback, and each system segment has to say so.
            EXPECT_TRUE(s.own_audio_excluded);
        }
    }
    // How many pieces the speech is cut into depends on the detector, so only a minimum is
    // checked.
    EXPECT_GE(mic_segments, 1);
    EXPECT_GE(sys_segments, 1);
    const double mixed_seconds = static_cast<double>(mixed_samples.size()) / 48000.0;
    // For a 10 s recording the mix must be between 9.5 and 10.5 s long. Appending the sources
    // instead of overlaying them would give about twice that.
    EXPECT_NEAR(mixed_seconds, duration, duration * 0.05);
}

TEST_F(SystemTapTest, AudioWakePlaysSilenceOnTheNamedOrDefaultOutput) {
    using devices::wake_audio_connection_for_swap;
    using devices::wake_audio_connection_sync;
    const auto brief = std::chrono::milliseconds(20);
    EXPECT_TRUE(wake_audio_connection_sync(*host_, "Desk Output", brief));
    // The plain wake has no fallback: an unknown name is an error that mentions it.
    auto missing = wake_audio_connection_sync(*host_, "Nowhere", brief);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("Nowhere"), std::string::npos) << missing.error();
    // The swap wake falls back to the server's default output.
    auto swap = wake_audio_connection_for_swap(host_, "Nowhere", brief).get();
    // The same unknown name succeeds here. This variant returns a future, so the result is
    // available only after waiting for it.
    EXPECT_TRUE(swap) << swap.error();
}
