/*
 * Checks how audio devices are classified, named, listed and resolved, and how capture and
 * hardware settings are parsed. Most tests run a table of inputs through one function; those that
 * need devices take them from a scripted host whose list they set first. The JSON tests compare
 * whole dumped strings, so key order and number format are fixed along with the values. The
 * current capture backend is state of the whole process, which one test reads and then changes.
 */
#include <gtest/gtest.h>

#include "audio/audio_levels.hpp"
#include "audio/capture/backend_config.hpp"
#include "audio/devices/audio_device.hpp"
#include "audio/devices/device_helpers.hpp"
#include "audio/devices/device_kind.hpp"
#include "audio/devices/hardware_profile.hpp"
#include "support/scripted_audio_host.hpp"

using namespace qv::audio::devices;
using qv::test::endpoint;
using qv::test::ScriptedAudioHost;

// The evidence is tried in order: the transport the host reports for the device, then patterns in
// the name, then the buffer latency. A later step decides only where the earlier ones gave no
// answer.
TEST(InputDeviceKind, FollowsTransportThenNamesThenLatency) {
    ScriptedAudioHost host;
    host.set_devices({endpoint("Bluetooth Dongle", true, "usb"), endpoint("Headset BT", true, "bluetooth"),
                      endpoint("Built-in Microphone", true, "pci"), endpoint("Odd Mic", true, "firewire")});
    // The latency is buffer / rate in milliseconds, so 512 at 48000 gives 10.67 and counts as
    // wired, while 512 at 8000 gives 64 and counts as Bluetooth. Both bounds are strict: exactly
    // 20 and exactly 50 stay Unknown. A zero buffer gives no evidence, rather than a latency of 0
    // ms that would read as wired.
    struct Case {
        const char* name;
        std::uint32_t buffer, rate;
        InputDeviceKind kind;
    } cases[] = {
        {"Bluetooth Dongle", 512, 48000, InputDeviceKind::Wired},  // the USB transport wins over the name
        {"Headset BT", 0, 0, InputDeviceKind::Bluetooth},
        {"Built-in Microphone", 0, 0, InputDeviceKind::Wired},
        {"AirPods Pro (2)", 512, 48000, InputDeviceKind::Bluetooth},  // no device of that name needed
        {"Studio BT Mic", 0, 0, InputDeviceKind::Bluetooth},
        {"BT", 0, 0, InputDeviceKind::Unknown},  // shorter than every pattern
        {"BlackHole 2ch", 0, 0, InputDeviceKind::Wired},
        {"Wireless Monitor", 0, 0, InputDeviceKind::Bluetooth},  // "wireless" before the virtual patterns
        {"Jabra Evolve", 0, 0, InputDeviceKind::Bluetooth},
        {"Odd Mic", 512, 48000, InputDeviceKind::Wired},       // unknown transport, 10.67 ms
        {"Plain Mic", 512, 16000, InputDeviceKind::Unknown},   // 32 ms is ambiguous
        {"Plain Mic", 512, 8000, InputDeviceKind::Bluetooth},  // 64 ms
        {"Plain Mic", 1000, 20000, InputDeviceKind::Unknown},  // exactly 50.00 ms
        {"Plain Mic", 400, 20000, InputDeviceKind::Unknown},   // exactly 20.00 ms
        {"Plain Mic", 0, 48000, InputDeviceKind::Unknown},
    };
    // The loop uses one host for all rows; names absent from its list, such as Plain Mic, have no
    // transport and go on to the later steps.
    for (const auto& c : cases)
        EXPECT_EQ(detect_input_device_kind(&host, c.name, c.buffer, c.rate), c.kind)
            << c.name << " " << c.buffer << "/" << c.rate;
}

TEST(InputDeviceKind, LogsTheTierThreeWarningAndLatenciesWithTwoDecimals) {
    testing::internal::CaptureStderr();
    // A null host is allowed and skips the transport step. The pattern is 'bt ' with its trailing
    // space, matched without regard to case, so it is found in the middle of this name.
    detect_input_device_kind(nullptr, "Studio BT Mic", 0, 0);
    detect_input_device_kind(nullptr, "Plain Mic", 512, 8000);
    auto log = testing::internal::GetCapturedStderr();
    for (const char* line :
         {"⚠️ Tier 3 Bluetooth pattern matched: 'Studio BT Mic' (pattern: 'bt ') - lower confidence",
          "⚠️ High buffer latency detected: 64.00ms (buffer_size=512, sample_rate=8000)"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST(CaptureBackend, ParsesExactlyTheKnownSpellings) {
    using qv::audio::capture::AudioCaptureBackend;
    using qv::audio::capture::backend_from_string;
    // Holds only while nothing in the process has set the backend yet, so it must come before the
    // set call below.
    EXPECT_EQ(qv::audio::capture::get_current_backend(), AudioCaptureBackend::CoreAudio);
    // The spellings are a fixed list and not a case-insensitive match: core_audio is accepted, but
    // screen_capture_kit below is not, and neither is a trailing space.
    for (const char* s : {"coreaudio", "CoreAudio", "CORE_AUDIO", "core_audio"})
        EXPECT_EQ(backend_from_string(s), AudioCaptureBackend::CoreAudio) << s;
    for (const char* s : {"screencapturekit", "ScreenCaptureKit"})
        EXPECT_EQ(backend_from_string(s), AudioCaptureBackend::ScreenCaptureKit) << s;
    for (const char* s : {"core audio", "", "screen_capture_kit", "coreaudio "})
        EXPECT_FALSE(backend_from_string(s)) << s;
    // The value is not restored, so a test that runs later in the same process sees
    // ScreenCaptureKit.
    qv::audio::capture::set_current_backend(AudioCaptureBackend::ScreenCaptureKit);
    EXPECT_EQ(qv::audio::capture::get_current_backend(), AudioCaptureBackend::ScreenCaptureKit);
}

// Memory falls back to 8 when the text is unset, empty, signed negative, followed by other
// characters or too large for a byte, as 256 is. A leading plus and a plain 0 are accepted. Ultra
// needs both 16 GB and 8 processors: 16 with 7 stays High, and so does 8 with 16.
TEST(HardwareProfile, ReadsMemoryGbStrictly) {
    struct Case {
        const char* env;
        unsigned cpus;
        std::uint8_t memory;
        PerformanceTier tier;
    } cases[] = {{nullptr, 16, 8, PerformanceTier::High}, {"16", 8, 16, PerformanceTier::Ultra},
                 {"16", 7, 16, PerformanceTier::High},    {"+32", 8, 32, PerformanceTier::Ultra},
                 {"256", 8, 8, PerformanceTier::High},    {"-4", 8, 8, PerformanceTier::High},
                 {"16GB", 8, 8, PerformanceTier::High},   {"", 8, 8, PerformanceTier::High},
                 {"0", 8, 0, PerformanceTier::High}};
    for (const auto& c : cases) {
        auto p = HardwareProfile::from_inputs(c.cpus, c.env);
        EXPECT_EQ(p.memory_gb, c.memory) << (c.env ? c.env : "unset");
        EXPECT_EQ(p.performance_tier, c.tier) << (c.env ? c.env : "unset");
        EXPECT_EQ(p.gpu_type, GpuType::Metal);
    }
    // Processor counts above 255 are capped instead of wrapping around, which would turn 300 into
    // 44; an unknown count becomes 4.
    EXPECT_EQ(HardwareProfile::from_inputs(300, nullptr).cpu_cores, 255);
    EXPECT_EQ(HardwareProfile::from_inputs(std::nullopt, nullptr).cpu_cores, 4);
}

TEST(AudioDeviceName, ParsesTheUiSuffix) {
    auto in = AudioDevice::from_name("USB Mic (input)");
    ASSERT_TRUE(in);
    EXPECT_EQ(*in, (AudioDevice{"USB Mic", DeviceType::Input}));
    // The suffix is matched without regard to case.
    auto out = AudioDevice::from_name("Speakers (OUTPUT)");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->device_type, DeviceType::Output);
    EXPECT_EQ(AudioDevice::from_name("Mic").error(), "Device type (input/output) not specified in the name");
    EXPECT_EQ(AudioDevice::from_name("   ").error(), "Device name cannot be empty");
    // The emptiness check looks at the whole text, so a bare suffix passes it and leaves an empty
    // name.
    EXPECT_EQ(AudioDevice::from_name(" (input)")->name, "");
    EXPECT_EQ(to_json(*in).dump(), R"({"name":"USB Mic","device_type":"Input"})");
    // A missing sample rate is written as null; the key is not left out.
    EXPECT_EQ(
        to_json(AudioOutputInfo{"Speakers", false, std::nullopt, "Speakers"}).dump(),
        R"({"device_name":"Speakers","is_bluetooth":false,"sample_rate":null,"device_type":"Speakers"})");
}

TEST(DeviceHelpers, ListsResolvesAndRefusesAmbiguousNames) {
    ScriptedAudioHost host;
    // Marked as a monitor source, so it must not appear among the inputs of the list below.
    auto monitor = endpoint("Monitor of Dup", true);
    monitor.is_monitor = true;
    auto agg = endpoint("Tap Aggregate", false);
    agg.is_aggregate = true;
    host.set_devices({endpoint("USB Headset", true), monitor, endpoint("USB Headset", false),
                      endpoint("MacBook Pro Speakers", false), endpoint("Dup", false), endpoint("Dup", false),
                      agg});
    auto list = configure_macos_audio(host);
    ASSERT_TRUE(list);
    // Speakers are a system-audio source here: the capture records the monitor of any sink.
    std::vector<AudioDevice> expected = {{"USB Headset", DeviceType::Input},
                                         {"USB Headset", DeviceType::Output},
                                         {"MacBook Pro Speakers", DeviceType::Output},
                                         {"Dup", DeviceType::Output},
                                         {"Dup", DeviceType::Output},
                                         {"Tap Aggregate", DeviceType::Output}};
    EXPECT_EQ(*list, expected);
    auto playback = playback_output_devices(host);
    ASSERT_TRUE(playback);
    // The headset's output, the speakers and both Dup entries make four.
    EXPECT_EQ(playback->size(), 4u);  // speakers kept, aggregate left out
    EXPECT_EQ((*playback)[1].name, "MacBook Pro Speakers");
    EXPECT_TRUE(is_duplex_device(host, "USB Headset"));
    // Two outputs of the same name do not make a duplex device; one input and one output are
    // needed.
    EXPECT_FALSE(is_duplex_device(host, "Dup"));
    EXPECT_FALSE(is_duplex_device(host, "Nothing"));

    // The headset's two halves share a name without being ambiguous, because the lookup considers
    // inputs alone.
    auto mic = configure_named_input_device(host, "USB Headset", *list);
    ASSERT_TRUE(mic) << mic.error();
    EXPECT_EQ(mic->device.id, "source.USB Headset");
    EXPECT_EQ(
        configure_named_output_device(host, "Dup", *list).error(),
        "Multiple audio devices are named 'Dup'. Rename one in the system's sound settings or select a "
        "uniquely named audio device.");
    // For the same reason Dup is not found here, rather than refused as ambiguous: no input has
    // that name.
    EXPECT_EQ(configure_named_input_device(host, "Dup", *list).error(), "Input device not found: Dup");
    EXPECT_TRUE(playback_output_device(host, "MacBook Pro Speakers"));

    host.fail_listing("Connection refused");
    EXPECT_EQ(configure_macos_audio(host).error(), "Could not list PulseAudio devices: Connection refused");
    // This function has no way to report the failed listing, so it answers false even for the
    // headset that was duplex above.
    EXPECT_FALSE(is_duplex_device(host, "USB Headset"));
}

// The levels are floats and must be printed as such: widened to double, 0.8f would come out as
// 0.800000011920929.
TEST(AudioLevels, WritesShortestFloats) {
    qv::audio::AudioLevelUpdate u{1234, {{"Mic", "input", 0.8f, 0.96f, true}}};
    EXPECT_EQ(to_json(u).dump(),
              R"({"timestamp":1234,"levels":[{"device_name":"Mic","device_type":"input","rms_level":0.8,)"
              R"("peak_level":0.96,"is_active":true}]})");
    EXPECT_EQ(to_json(qv::audio::AudioLevelUpdate{5, {}}).dump(), R"({"timestamp":5,"levels":[]})");
}
