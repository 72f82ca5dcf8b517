/*
 * Watches a microphone, a system-audio source or both from a background thread, and sends events
 * when one disappears or returns, or when the number of listed devices changes. Control passes
 * through the Shared block: the host's listener and stop() set flags under `mu` and wake the loop,
 * while a swap waits under `swap_lock` for the next check. Each round waits for a flag or the
 * interval, lists the devices, applies a swap, then compares. stop() joins the thread, whereas the
 * destructor lets it finish alone.
 */
#include "audio/devices/device_monitor.hpp"

#include <algorithm>
#include <cctype>

#include "audio/devices/device_helpers.hpp"
#include "util/log.hpp"

namespace qv::audio::devices {

namespace {

constexpr std::string_view TARGET = "app_lib::audio::device_monitor";

// 2000 ms gives "2s", 1500 ms gives "1500ms".
std::string interval_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

// State of one monitoring run. The thread's closure holds it by shared_ptr, so it can outlive the
// AudioDeviceMonitor. Once the thread runs, the devices, count and interval are touched by that
// thread alone and need no lock.
struct Loop {
    std::shared_ptr<platform::AudioHost> host;
    MonitorIntervals intervals;
    AudioDeviceMonitor::EventChannel events = AudioDeviceMonitor::EventChannel::unbounded();
    std::shared_ptr<AudioDeviceMonitor::Shared> shared;
    std::vector<MonitoredDevice> devices;
    std::size_t previous_count = 0;
    std::chrono::milliseconds interval{};

    // A failed send is ignored; only stop_pending ends the loop.
    void send(DeviceEvent e) { (void)events.try_send(std::move(e)); }

    void check() {
        // One listing serves both questions: the device count is taken from the recording and playback
        // list, which leaves out outputs named like speakers, but presence is looked up among every
        // device, so a monitored device with such a name is never taken for gone.
        auto all = hal_devices(*host);
        // A failed listing says nothing about the devices: no missing count rises, the interval
        // stays, and a waiting swap is kept for the next check.
        if (!all) {
            qv::log::error(TARGET, "Failed to list audio devices: {}", all.error());
            return;
        }
        const auto listed = configure_macos_audio(*all);
        std::optional<std::pair<std::string, std::optional<std::string>>> swap;
        {
            std::lock_guard g(shared->swap_lock);
            // Exchanging with an empty optional takes the request and clears it, so each swap is
            // applied once.
            swap.swap(shared->swap);
        }
        if (swap) {
            // Done before the presence test, so the device just switched away from is not counted
            // as missing. make() runs anew because the Bluetooth flag depends on the name. System
            // audio stays as it is when the request names none.
            for (auto& d : devices) {
                if (d.monitor_type == DeviceMonitorType::SystemAudio && swap->second) {
                    qv::log::info(TARGET,
                                  "[DEVICE_MONITOR] Updated tracked system audio: '{}' → '{}' (hot-swap)",
                                  d.name, *swap->second);
                    d = MonitoredDevice::make(*swap->second, DeviceMonitorType::SystemAudio);
                } else if (d.monitor_type == DeviceMonitorType::Microphone) {
                    qv::log::info(TARGET, "[DEVICE_MONITOR] Updated tracked mic: '{}' → '{}' (hot-swap)",
                                  d.name, swap->first);
                    d = MonitoredDevice::make(swap->first, DeviceMonitorType::Microphone);
                }
            }
        }
        // Compares the number of entries, in which a duplex headset can count twice.
        // previous_count starts at 0, so the first successful check sends this event unless the
        // list is empty.
        if (listed.size() != previous_count) {
            qv::log::debug(TARGET, "Device list changed: {} -> {} devices", previous_count, listed.size());
            send({DeviceEvent::Kind::DeviceListChanged, "", DeviceMonitorType::Microphone});
        }
        previous_count = listed.size();

        for (auto& d : devices) {
            const bool present =
                std::any_of(all->begin(), all->end(), [&](const HalDevice& a) { return a.name == d.name; });
            if (present) {
                // Follows any gap, even one below the disconnect threshold, so a receiver can get
                // a reconnect with no disconnect before it.
                if (d.missing_count > 0) {
                    qv::log::info(TARGET, "✅ Device '{}' reconnected after {} missing checks", d.name,
                                  d.missing_count);
                    send({DeviceEvent::Kind::DeviceReconnected, d.name, d.monitor_type});
                    d.missing_count = 0;
                }
                continue;
            }
            ++d.missing_count;
            const std::uint32_t threshold = d.is_bluetooth ? 3 : 2;
            qv::log::debug(TARGET, "⚠️ Device '{}' missing for {} checks (threshold: {})", d.name,
                           d.missing_count, threshold);
            // The remainder repeats the event while the device stays away: at missed checks 3, 6,
            // 9 for a Bluetooth name, at 2, 4, 6 otherwise. These are checks, not units of time,
            // as the listener can trigger extra ones.
            if (d.missing_count % threshold == 0) {
                qv::log::warn(TARGET, "❌ Device '{}' ({}) disconnected!", d.name, to_string(d.monitor_type));
                send({DeviceEvent::Kind::DeviceDisconnected, d.name, d.monitor_type});
            }
        }

        // Counts a device from its first missed check, so the checks that confirm a disconnect
        // already use the while_missing interval.
        const bool any_missing = std::any_of(devices.begin(), devices.end(),
                                             [](const MonitoredDevice& d) { return d.missing_count > 0; });
        auto next = any_missing ? intervals.while_missing : intervals.all_present;
        if (next != interval) {
            qv::log::debug(TARGET, "Adjusting monitor interval to {}", interval_text(next));
            interval = next;
        }
    }

    // Null when registration failed; the loop then relies on its timed checks alone.
    std::unique_ptr<platform::Subscription> listener;

    // Registers the device-change listener; active once this returns.
    void register_listener() {
        // The weak reference keeps the registration from prolonging Shared's life; a late call
        // finds nothing to lock and does nothing.
        auto weak = std::weak_ptr<AudioDeviceMonitor::Shared>(shared);
        listener = host->subscribe([weak] {
            if (auto s = weak.lock()) {
                {
                    // Set under the mutex so that a change cannot fall between the loop's test of
                    // the flags and its going to sleep, where the wake-up would be lost.
                    std::lock_guard g(s->mu);
                    s->change_pending = true;
                }
                s->cv.notify_all();
                qv::log::debug(TARGET, "Core Audio device list changed — waking monitor loop");
            }
        });
        if (listener) {
            qv::log::info(TARGET, "Registered Core Audio HW_DEVICES listener");
        } else {
            qv::log::error(TARGET, "Failed to register HW_DEVICES listener: {}", -1);
        }
    }

    void run() {
        interval = intervals.initial;
        while (true) {
            bool woken = false;
            {
                std::unique_lock l(shared->mu);
                // A timeout also leads to a check, so polling goes on without any notification.
                shared->cv.wait_for(l, interval,
                                    [&] { return shared->stop_pending || shared->change_pending; });
                if (shared->stop_pending) {
                    // Stop wins over a pending change. Clearing the flag keeps a later run on the
                    // same Shared from ending at once.
                    shared->stop_pending = false;
                    qv::log::info(TARGET, "Device monitor received stop signal");
                    break;
                }
                // Several changes fold into one check, and one that arrives during check() stays
                // set and ends the next wait immediately.
                woken = std::exchange(shared->change_pending, false);
            }
            if (woken)
                qv::log::debug(TARGET,
                               "Device monitor woken by Core Audio callback — checking devices immediately");
            // Runs without `mu`, so the listener and stop() can set their flags while the host
            // lists devices.
            check();
            ++shared->checks;
        }
        if (listener) {
            listener.reset();
            qv::log::info(
                TARGET,
                "Core Audio device change listener removed (1 listener, callback data intentionally leaked)");
        }
    }
};

}  // namespace

MonitoredDevice MonitoredDevice::make(std::string name, DeviceMonitorType type) {
    MonitoredDevice d;
    std::string l = name;
    for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    d.is_bluetooth = l.find("airpods") != std::string::npos || l.find("bluetooth") != std::string::npos ||
                     l.find("wireless") != std::string::npos;
    // The name keeps its case, since presence is tested by exact comparison; only the copy was
    // lowered.
    d.name = std::move(name);
    d.monitor_type = type;
    return d;
}

std::pair<std::unique_ptr<AudioDeviceMonitor>, AudioDeviceMonitor::EventChannel> AudioDeviceMonitor::create(
    std::shared_ptr<platform::AudioHost> host, MonitorIntervals intervals) {
    std::unique_ptr<AudioDeviceMonitor> m(new AudioDeviceMonitor());
    m->host_ = std::move(host);
    m->intervals_ = intervals;
    // Taken before `m` is moved into the result, after which it can no longer be dereferenced.
    auto rx = m->events_;
    return {std::move(m), rx};
}

AudioDeviceMonitor::~AudioDeviceMonitor() {
    {
        std::lock_guard g(shared_->mu);
        shared_->stop_pending = true;
    }
    shared_->cv.notify_all();
    // The thread may still be finishing a check after the monitor is gone, which works because
    // Loop holds its own references.
    if (task_ && task_->joinable()) task_->detach();
    events_.close();
}

qv::expected<void, std::string> AudioDeviceMonitor::start_monitoring(
    const std::optional<AudioDevice>& microphone, const std::optional<AudioDevice>& system_audio) {
    // A second call succeeds without looking at its arguments and leaves the watched devices
    // unchanged.
    if (task_) {
        qv::log::warn(TARGET, "Device monitor already running");
        return {};
    }
    std::vector<MonitoredDevice> list;
    if (microphone) {
        list.push_back(MonitoredDevice::make(microphone->name, DeviceMonitorType::Microphone));
        qv::log::info(TARGET, "🔍 Monitoring microphone: '{}' (Bluetooth: {})", list.back().name,
                      list.back().is_bluetooth);
    }
    if (system_audio) {
        list.push_back(MonitoredDevice::make(system_audio->name, DeviceMonitorType::SystemAudio));
        qv::log::info(TARGET, "🔍 Monitoring system audio: '{}' (Bluetooth: {})", list.back().name,
                      list.back().is_bluetooth);
    }
    if (list.empty()) return qv::unexpected(std::string("No devices to monitor"));
    auto loop = std::make_shared<Loop>();
    loop->host = host_;
    loop->intervals = intervals_;
    loop->events = events_;
    loop->shared = shared_;
    loop->devices = std::move(list);
    // Registered before the thread starts, so a change in between sets the flag and the first wait
    // returns at once.
    loop->register_listener();
    task_.emplace(rt::spawn("device-monitor", [loop] { loop->run(); }));
    qv::log::info(TARGET, "✅ Device monitor started");
    return {};
}

// Does not wake the loop: the new names take effect at the next check with a successful listing.
// Another call before then replaces this request whole.
void AudioDeviceMonitor::notify_mic_swapped(std::string microphone, std::optional<std::string> system_audio) {
    std::lock_guard g(shared_->swap_lock);
    shared_->swap.emplace(std::move(microphone), std::move(system_audio));
}

void AudioDeviceMonitor::stop() {
    qv::log::info(TARGET, "Stopping device monitor");
    {
        std::lock_guard g(shared_->mu);
        shared_->stop_pending = true;
    }
    shared_->cv.notify_all();
    if (task_) {
        // Waits for a check in progress, so stop() must not be called on the monitor's own thread.
        // Resetting the task lets start_monitoring() start a new one.
        task_->join();
        task_.reset();
    }
    qv::log::info(TARGET, "Device monitor stopped");
}

}  // namespace qv::audio::devices
