/*
 * Drives an AudioDeviceMonitor through a scripted audio host and compares the events it sends with
 * the check at which each is due. A test sets a device list on the host, which notifies the
 * monitor; the fixture waits until the monitor's check counter rises and then empties the event
 * channel. The order set, wait, drain matters, because draining does not wait and would miss the
 * events of a check still running. Thresholds are counted in checks, not in time.
 */
#include "audio/devices/device_monitor.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/scripted_audio_host.hpp"

using namespace qv::audio::devices;
using qv::test::endpoint;
using qv::test::ScriptedAudioHost;
using Kind = DeviceEvent::Kind;

namespace {

// Long intervals: only the host's change notifications drive the checks.
constexpr MonitorIntervals NOTIFY_ONLY{std::chrono::hours(1), std::chrono::hours(1), std::chrono::hours(1)};

struct Fixture {
    std::shared_ptr<ScriptedAudioHost> host = std::make_shared<ScriptedAudioHost>();
    std::unique_ptr<AudioDeviceMonitor> monitor;
    // A placeholder until the constructor replaces it with the receiver that create() returns with
    // the monitor.
    AudioDeviceMonitor::EventChannel events = AudioDeviceMonitor::EventChannel::unbounded();

    explicit Fixture(std::vector<qv::platform::HostDevice> devices) {
        // Set before the monitor exists, so this first list causes no check of its own.
        host->set_devices(std::move(devices));
        auto [m, rx] = AudioDeviceMonitor::create(host, NOTIFY_ONLY);
        monitor = std::move(m);
        events = rx;
    }
    // Sets the device list, which notifies the monitor, and waits for the check it causes.
    void check_with(std::vector<qv::platform::HostDevice> devices) {
        // Read before the list is set: a check that finished in between would otherwise be part of
        // `before`, and the loop would wait some two seconds for another.
        auto before = monitor->checks_run();
        host->set_devices(std::move(devices));
        for (int i = 0; i < 2000 && monitor->checks_run() == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A failed ASSERT returns from this helper alone; the calling test carries on.
        ASSERT_GT(monitor->checks_run(), before);
    }
    std::vector<DeviceEvent> drain() {
        std::vector<DeviceEvent> out;
        while (auto r = events.try_recv().value) out.push_back(*r);
        return out;
    }
};

// Check numbers (1-based) at which `kind` was sent for `name`.
std::vector<int> checks_with(Fixture& f, int checks, const std::vector<qv::platform::HostDevice>& devices,
                             Kind kind) {
    std::vector<int> at;
    for (int i = 1; i <= checks; ++i) {
        // Setting an equal list notifies as well, so repeating the same devices still gives one
        // check per turn.
        f.check_with(devices);
        // Events are matched by kind alone, and those of other kinds are consumed here and lost to
        // the caller.
        for (const auto& e : f.drain())
            if (e.kind == kind) at.push_back(i);
    }
    return at;
}

}  // namespace

TEST(DeviceMonitor, ReportsDisconnectionAtEveryThresholdOfMissingChecks) {
    auto present = {endpoint("Desk Mic", true), endpoint("AirPods Pro", true), endpoint("Out", false)};
    Fixture f(present);
    ASSERT_TRUE(f.monitor->start_monitoring(AudioDevice{"Desk Mic", DeviceType::Input},
                                            AudioDevice{"AirPods Pro", DeviceType::Input}));
    f.check_with(present);
    auto first = f.drain();
    ASSERT_EQ(first.size(), 1u);  // the first check sees the count change from 0
    EXPECT_EQ(first[0].kind, Kind::DeviceListChanged);

    std::vector<qv::platform::HostDevice> none = {endpoint("Out", false)};
    std::vector<int> wired, bt;
    // Six is a multiple of both thresholds, 2 for the wired device and 3 for the Bluetooth one, so
    // the repeats show up for each.
    for (int i = 1; i <= 6; ++i) {
        f.check_with(none);
        for (const auto& e : f.drain()) {
            if (e.kind != Kind::DeviceDisconnected) continue;
            (e.device_name == "Desk Mic" ? wired : bt).push_back(i);
            // The type follows the argument position in start_monitoring: AirPods Pro is an input
            // here, yet as the second entry it is reported as system audio.
            EXPECT_EQ(e.device_type, e.device_name == "Desk Mic" ? DeviceMonitorType::Microphone
                                                                 : DeviceMonitorType::SystemAudio);
        }
    }
    EXPECT_EQ(wired, (std::vector<int>{2, 4, 6}));
    EXPECT_EQ(bt, (std::vector<int>{3, 6}));
    f.check_with(present);
    auto back = f.drain();
    std::vector<DeviceEvent> want = {
        {Kind::DeviceListChanged, "", DeviceMonitorType::Microphone},
        {Kind::DeviceReconnected, "Desk Mic", DeviceMonitorType::Microphone},
        {Kind::DeviceReconnected, "AirPods Pro", DeviceMonitorType::SystemAudio}};
    // The order counts too: the list change comes first, then the microphone, then the system
    // entry.
    EXPECT_EQ(back, want);
    f.monitor->stop();
}

TEST(DeviceMonitor, ShortAbsenceOnlyReconnectsAndOutputHalfCountsAsPresent) {
    std::vector<qv::platform::HostDevice> present = {endpoint("Headset", true), endpoint("Headset", false)};
    Fixture f(present);
    ASSERT_TRUE(f.monitor->start_monitoring(AudioDevice{"Headset", DeviceType::Input}, std::nullopt));
    f.check_with(present);
    f.drain();
    // One missing check is below the wired threshold of 2, so no disconnection is sent.
    EXPECT_TRUE(checks_with(f, 1, {endpoint("Other", false)}, Kind::DeviceDisconnected).empty());
    EXPECT_EQ(checks_with(f, 1, {endpoint("Headset", false)}, Kind::DeviceReconnected),
              (std::vector<int>{1}));
    f.monitor->stop();
}

TEST(DeviceMonitor, HotSwapRenamesOnlyTheMicrophoneWithoutSystemName) {
    std::vector<qv::platform::HostDevice> devices = {endpoint("New Mic", true)};
    Fixture f(devices);
    ASSERT_TRUE(f.monitor->start_monitoring(AudioDevice{"Old Mic", DeviceType::Input},
                                            AudioDevice{"Gone Out", DeviceType::Output}));
    f.check_with(devices);  // both missing once
    f.drain();
    // Without the rename, Old Mic would also reach its second miss in the next check and send an
    // event.
    f.monitor->notify_mic_swapped("New Mic", std::nullopt);
    f.check_with(devices);
    auto events = f.drain();
    // The microphone starts afresh under its new name (present, no event); the system entry keeps its
    // count and reaches its threshold.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (DeviceEvent{Kind::DeviceDisconnected, "Gone Out", DeviceMonitorType::SystemAudio}));
    f.monitor->stop();
}

TEST(DeviceMonitor, RefusesAnEmptyListAndSurvivesListingFailures) {
    Fixture f({});
    EXPECT_EQ(f.monitor->start_monitoring(std::nullopt, std::nullopt).error(), "No devices to monitor");
    ASSERT_TRUE(f.monitor->start_monitoring(AudioDevice{"Mic", DeviceType::Input}, std::nullopt));
    // Failed checks must not count as absence: two of them plus the real miss below would pass the
    // threshold of 2.
    f.host->fail_listing("server gone");
    f.check_with({});
    f.check_with({});
    EXPECT_TRUE(f.drain().empty());
    f.host->fail_listing(std::nullopt);
    f.check_with({});
    EXPECT_EQ(f.drain(), (std::vector<DeviceEvent>{}));  // missing once only, list still empty
    f.monitor->stop();
    // The two failed listings count as checks run, and stop() adds none.
    EXPECT_EQ(f.monitor->checks_run(), 3u);
}

TEST(DeviceMonitor, AnOutputNamedLikeSpeakersIsPresentUntilItGoes) {
    for (const char* name : {"Test Speakers", "MacBook Pro Speakers", "Desk Out"}) {
        SCOPED_TRACE(name);
        std::vector<qv::platform::HostDevice> present = {endpoint("Mic", true), endpoint(name, false)};
        Fixture f(present);
        ASSERT_TRUE(f.monitor->start_monitoring(AudioDevice{"Mic", DeviceType::Input},
                                                AudioDevice{name, DeviceType::Output}));
        // Four checks are twice the wired threshold, so a name wrongly taken as absent would show.
        EXPECT_TRUE(checks_with(f, 4, present, Kind::DeviceDisconnected).empty());
        auto gone = checks_with(f, 2, {endpoint("Mic", true)}, Kind::DeviceDisconnected);
        EXPECT_EQ(gone, (std::vector<int>{2}));
        f.monitor->stop();
    }
}
