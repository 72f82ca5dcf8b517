// The device layer against a private PulseAudio daemon.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "audio/capture/audio_capture.hpp"
#include "audio/capture/stream_callbacks.hpp"
#include "audio/devices/device_helpers.hpp"
#include "audio/devices/device_kind.hpp"
#include "audio/devices/device_monitor.hpp"
#include "audio/devices/permission_probes.hpp"
#include "platform/linux/pulse_audio_host.hpp"
#include "support/pulse_daemon.hpp"
#include "support/test_env.hpp"

using namespace qv::audio::devices;
using qv::test::PulseDaemon;

namespace {

// Drives the device listing, monitoring and capture code against a PulseAudio daemon that SetUp
// starts with null sinks and virtual sources. A WAV played into the mic_feed sink comes back out
// of the USB Mic source, so a test can put speech into a microphone without hardware. The tests
// list the devices, resolve a name from that list to a device and a config, and open a stream with
// those two. Unloading a PulseAudio module stands for unplugging the device, and loading it again
// for plugging it back in. The last test uses no fixture and points the host at a socket that does
// not exist.
class PulseHostTest : public testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        daemon_ = PulseDaemon::start(
            {
                PulseDaemon::null_sink("mic_feed", "Mic Feed", "", "rate=44100 channels=2 format=s16le"),
                PulseDaemon::virtual_source("usb_mic", "mic_feed", "USB Mic", "usb"),
                PulseDaemon::null_sink("speakers", "MacBook Pro Speakers", "pci"),
                PulseDaemon::null_sink("headset_out", "USB Headset", "usb"),
                PulseDaemon::virtual_source("headset_in", "headset_out", "USB Headset", "usb"),
                PulseDaemon::null_sink("dup1", "Dup"),
                PulseDaemon::null_sink("dup2", "Dup"),
                "set-default-source speakers.monitor",
            },
            &reason);
        // A failed ASSERT in SetUp makes gtest skip the test body, so the tests can use daemon_
        // and host_ without null checks.
        ASSERT_TRUE(daemon_) << reason;
        // Done before the host is made, so that the host connects to this daemon and not to the
        // desktop's server.
        daemon_->use_in_this_process();
        host_ = qv::platform::linux_pulse::make_pulse_audio_host(std::chrono::seconds(5));
    }

    // Declared before host_ and therefore destroyed after it: the fixture drops its share of the
    // host while the daemon object still exists.
    std::unique_ptr<PulseDaemon> daemon_;
    std::shared_ptr<qv::platform::AudioHost> host_;
};

// Name and type must both match, because one name can be listed once per direction, as USB Headset
// is.
bool has(const std::vector<AudioDevice>& list, const std::string& name, DeviceType t) {
    for (const auto& d : list)
        if (d.name == name && d.device_type == t) return true;
    return false;
}

}  // namespace

TEST_F(PulseHostTest, ListsDevicesByDescriptionAndRefusesSharedNames) {
    auto list = configure_macos_audio(*host_);
    ASSERT_TRUE(list) << list.error();
    EXPECT_TRUE(has(*list, "USB Mic", DeviceType::Input));
    EXPECT_FALSE(has(*list, "USB Mic", DeviceType::Output));
    EXPECT_TRUE(has(*list, "USB Headset", DeviceType::Input));
    EXPECT_TRUE(has(*list, "USB Headset", DeviceType::Output));
    EXPECT_TRUE(has(*list, "MacBook Pro Speakers", DeviceType::Output)) << "its monitor is system audio";
    // rfind with position 0 matches at the start of the name alone. PulseAudio describes a sink's
    // monitor source as "Monitor of" plus the sink's description, so such a name here would mean
    // that a monitor was listed as a device.
    for (const auto& d : *list) EXPECT_EQ(d.name.rfind("Monitor of", 0), std::string::npos) << d.name;
    auto playback = playback_output_devices(*host_);
    ASSERT_TRUE(playback);
    EXPECT_TRUE(has(*playback, "MacBook Pro Speakers", DeviceType::Output));
    // The sink headset_out and the source headset_in are separate PulseAudio objects; their shared
    // description makes them one duplex device.
    EXPECT_TRUE(is_duplex_device(*host_, "USB Headset"));

    // dup1 and dup2 are both described as Dup, so the name fits two sinks and the lookup has to
    // fail rather than pick one.
    EXPECT_EQ(
        playback_output_device(*host_, "Dup").error(),
        "Multiple audio devices are named 'Dup'. Rename one in the system's sound settings or select a "
        "uniquely named audio device.");
    auto mic = configure_named_input_device(*host_, "USB Mic", *list);
    ASSERT_TRUE(mic) << mic.error();
    // These are the rate and channel count that SetUp gave to mic_feed, the sink behind this
    // source.
    EXPECT_EQ(mic->config.sample_rate, 44100u);
    EXPECT_EQ(mic->config.channels, 2);

    EXPECT_EQ(detect_input_device_kind(host_.get(), "USB Mic", 0, 0), InputDeviceKind::Wired);
    // The server's default source is a monitor; the default input is a real source instead.
    auto def = host_->default_input();
    ASSERT_TRUE(def);
    EXPECT_FALSE(def->is_monitor);
}

// The callbacks write samples, peak, error and changes under mu, and the test waits for them on
// cv. One stream serves both halves: first speech has to arrive through it, then its source is
// unloaded and both the error callback and the change subscription have to fire.
TEST_F(PulseHostTest, RecordsSpeechAndReportsRemovalAndChanges) {
    auto list = configure_macos_audio(*host_);
    ASSERT_TRUE(list);
    auto mic = configure_named_input_device(*host_, "USB Mic", *list);
    ASSERT_TRUE(mic);

    std::mutex mu;
    std::condition_variable cv;
    std::size_t samples = 0;
    float peak = 0;
    std::string error;
    int changes = 0;
    // Both sub and stream are declared after the mutex, the condition variable and the counters
    // that their callbacks capture by reference, so they are destroyed before them.
    auto sub = host_->subscribe([&] {
        std::lock_guard g(mu);
        ++changes;
        cv.notify_all();
    });
    auto stream = host_->open_input(
        mic->device, mic->config,
        [&](const qv::platform::InputBuffer& b) {
            // A failed ASSERT here returns from this callback alone. The buffer is then not
            // counted, and the test body runs on to its wait.
            ASSERT_EQ(b.format, mic->config.format);
            std::lock_guard g(mu);
            samples += b.samples;
            // Peak is measured for F32 buffers alone. With another sample format it stays 0 and
            // the wait below fails after 10 s.
            if (b.format == qv::platform::SampleFormat::F32) {
                const float* f = static_cast<const float*>(b.data);
                for (std::size_t i = 0; i < b.samples; ++i) peak = std::max(peak, std::abs(f[i]));
            }
            cv.notify_all();
        },
        [&](const std::string& e) {
            std::lock_guard g(mu);
            error = e;
            cv.notify_all();
        });
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->play());

    auto wav = PulseDaemon::speech_wav("testing one two three", qv::test::make_temp_dir("speech"));
    ASSERT_TRUE(wav);
    // The stream is already playing at this point, so the beginning of the speech is not missed.
    ASSERT_TRUE(daemon_->play("mic_feed", *wav));
    {
        std::unique_lock l(mu);
        // Both conditions are needed: silence alone would push the sample count past 44100, and a
        // single loud buffer would satisfy the peak.
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return samples > 44100 && peak > 0.05f; }))
            << samples << " " << peak;
    }

    // Removing the source ends the stream with the device-not-available report.
    std::string modules;
    daemon_->pactl({"list", "short", "modules"}, &modules);
    std::uint32_t index = 0;
    std::istringstream in(modules);
    std::string line;
    // Each line of the short module list begins with the module's index, and stoul stops at the
    // first character that is not a digit: a line starting with 23, a tab and the module name
    // gives 23. The index stays 0 if no line matches.
    while (std::getline(in, line))
        if (line.find("source_name=usb_mic") != std::string::npos)
            index = static_cast<std::uint32_t>(std::stoul(line));
    ASSERT_NE(index, 0u);
    int before;
    {
        // Read just before the unload, so that changes counted during start-up cannot satisfy the
        // wait below.
        std::lock_guard g(mu);
        before = changes;
    }
    ASSERT_TRUE(daemon_->unload_module(index));
    // The predicate is checked before the first sleep, so a report that came before the lock was
    // taken is not lost. As the last local declared, the lock is released before the stream is
    // destroyed, and a callback waiting for mu can finish.
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return !error.empty() && changes > before; }));
    EXPECT_EQ(error, qv::platform::DEVICE_NOT_AVAILABLE);
}

namespace {
// Returns the index at the start of the first line that contains arg. Having no match is nullopt,
// so 0 remains a usable index.
std::optional<std::uint32_t> module_of(const PulseDaemon& d, const std::string& arg) {
    std::string modules;
    d.pactl({"list", "short", "modules"}, &modules);
    std::istringstream in(modules);
    std::string line;
    while (std::getline(in, line))
        if (line.find(arg) != std::string::npos) return static_cast<std::uint32_t>(std::stoul(line));
    return std::nullopt;
}
}  // namespace

TEST_F(PulseHostTest, MonitorReportsUnloadAndReloadOfTheMicrophone) {
    using Kind = DeviceEvent::Kind;
    auto [monitor, events] = AudioDeviceMonitor::create(
        host_, MonitorIntervals{std::chrono::milliseconds(100), std::chrono::milliseconds(100),
                                std::chrono::milliseconds(300)});
    ASSERT_TRUE(monitor->start_monitoring(AudioDevice{"USB Mic", DeviceType::Input}, std::nullopt));
    // Drops events of other kinds and returns the first one of the wanted kind. It gives up after
    // 200 receives: about 20 s if each waits its full 100 ms, less if unrelated events use up
    // turns.
    auto next = [&](Kind kind) {
        for (int i = 0; i < 200; ++i) {
            auto r = events.recv_for(std::chrono::milliseconds(100));
            if (r.value && r.value->kind == kind) return std::optional<DeviceEvent>(*r.value);
        }
        return std::optional<DeviceEvent>();
    };
    // No device has been changed yet, so this report comes from the monitor's own start. Waiting
    // for it keeps the unload from running ahead of the monitor.
    ASSERT_TRUE(next(Kind::DeviceListChanged));
    auto index = module_of(*daemon_, "source_name=usb_mic");
    ASSERT_TRUE(index);
    ASSERT_TRUE(daemon_->unload_module(*index));
    auto gone = next(Kind::DeviceDisconnected);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->device_name, "USB Mic");
    EXPECT_EQ(gone->device_type, DeviceMonitorType::Microphone);
    // The description has to be USB Mic again, since the monitor was started with that name and
    // reports the return under it.
    ASSERT_TRUE(daemon_->load_module("module-virtual-source",
                                     {"source_name=usb_mic", "master=mic_feed.monitor",
                                      "source_properties=\"device.description='USB Mic'\""}));
    auto back = next(Kind::DeviceReconnected);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->device_name, "USB Mic");
    monitor->stop();
}

TEST_F(PulseHostTest, MicrophoneCaptureDeliversConsecutive48kChunks) {
    auto list = configure_macos_audio(*host_);
    ASSERT_TRUE(list);
    auto mic = configure_named_input_device(*host_, "USB Mic", *list);
    ASSERT_TRUE(mic);
    auto wav = PulseDaemon::speech_wav("the quick brown fox", qv::test::make_temp_dir("speech"));
    ASSERT_TRUE(wav);
    auto state = qv::audio::RecordingState::create();
    auto channel = qv::audio::AudioSender::unbounded();
    // The state is recording and has its sender before the stream starts, so the first chunks
    // already have somewhere to go.
    state->start_recording();
    state->set_audio_sender(channel);
    // Two enums named DeviceType meet here: this one gives the direction of the device, while the
    // qv::audio one passed to create says that the capture is the microphone's.
    auto device = std::make_shared<const AudioDevice>(AudioDevice{"USB Mic", DeviceType::Input});
    auto capture = qv::audio::capture::AudioCapture::create(
        device, state, mic->config.sample_rate, mic->config.channels, qv::audio::DeviceType::Microphone,
        std::nullopt, host_.get());
    // The source runs at 44100 Hz and the chunks are expected at 48000 Hz.
    EXPECT_TRUE(capture->resampling_needed());
    auto stream = qv::audio::capture::build_input_stream(*host_, mic->device, mic->config, capture);
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->play());
    ASSERT_TRUE(daemon_->play("mic_feed", *wav));
    // Read once, after play returns. Capture is still running, so the loop can take 10 more chunks
    // than were queued at this moment, with up to 5 s for each.
    const std::size_t queued = channel.len();
    std::uint64_t expected_id = 0;
    std::size_t samples = 0;
    float peak = 0;
    for (std::size_t n = 0; n < queued + 10; ++n) {  // everything up to the end of the speech
        auto r = channel.recv_for(std::chrono::seconds(5));
        ASSERT_TRUE(r.value) << "no chunk within 5 s";
        // Ids start at 0 and rise by one, so a lost, repeated or reordered chunk shows up as a
        // mismatch.
        EXPECT_EQ(r.value->chunk_id, expected_id++);
        EXPECT_EQ(r.value->sample_rate, 48000u);
        samples += r.value->samples.size();
        for (float x : r.value->samples) peak = std::max(peak, std::abs(x));
    }
    EXPECT_GT(peak, 0.0f);
    EXPECT_LE(peak, 0.8912509f);
    // The arrow reaches the smart pointer inside the result, so this lets go of the stream itself,
    // before the state stops recording.
    stream->reset();
    state->stop_recording();
}

TEST(PulseHostWithoutServer, ListingFailsWithTheServerError) {
    // The directory is fresh and holds no socket called missing, so connecting has to fail.
    auto dir = qv::test::make_temp_dir("nopulse");
    ::setenv("PULSE_SERVER", ("unix:" + (dir / "missing").string()).c_str(), 1);
    auto host = qv::platform::linux_pulse::make_pulse_audio_host(std::chrono::seconds(2));
    auto list = configure_macos_audio(*host);
    ASSERT_FALSE(list);
    // Just the prefix is fixed; the text after it comes from the failed connection.
    EXPECT_EQ(list.error().rfind("Could not list PulseAudio devices: ", 0), 0u) << list.error();
    // These calls have no error text to return, so without a server they answer with an empty or
    // false result.
    EXPECT_FALSE(host->default_input());
    EXPECT_FALSE(is_duplex_device(*host, "USB Headset"));
    EXPECT_FALSE(qv::audio::devices::trigger_audio_permission(*host, std::chrono::milliseconds(1)));
}
