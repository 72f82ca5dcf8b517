#pragma once
// The device monitor of a recording: watches the microphone and the system-audio device by name and
// reports their disappearance and return as DeviceEvents on an unbounded channel. It checks on a timer
// (every 2 s while a device is missing, every 5 s otherwise) and at once when the audio server reports
// a device change. A device counts as disconnected at every 2nd consecutive missing check (every 3rd
// for a Bluetooth device).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/devices/audio_device.hpp"
#include "platform/audio_host.hpp"
#include "rt/channel.hpp"
#include "rt/executor.hpp"
#include "util/expected.hpp"

namespace qv::audio::devices {

enum class DeviceMonitorType { Microphone, SystemAudio };
constexpr std::string_view to_string(DeviceMonitorType t) {
    return t == DeviceMonitorType::Microphone ? "Microphone" : "SystemAudio";
}

struct MonitoredDevice {
    std::string name;
    DeviceMonitorType monitor_type = DeviceMonitorType::Microphone;
    std::uint32_t missing_count = 0;
    bool is_bluetooth = false;  // the lower-cased name holds "airpods", "bluetooth" or "wireless"

    static MonitoredDevice make(std::string name, DeviceMonitorType type);
};

struct DeviceEvent {
    enum class Kind { DeviceDisconnected, DeviceReconnected, DeviceListChanged };
    Kind kind = Kind::DeviceListChanged;
    std::string device_name;  // empty for DeviceListChanged
    DeviceMonitorType device_type = DeviceMonitorType::Microphone;

    bool operator==(const DeviceEvent&) const = default;
};

struct MonitorIntervals {
    std::chrono::milliseconds initial{2000};
    std::chrono::milliseconds while_missing{2000};
    std::chrono::milliseconds all_present{5000};
};

class AudioDeviceMonitor {
public:
    using EventChannel = rt::Channel<DeviceEvent>;

    // The idle monitor and the receiving end of its event channel.
    static std::pair<std::unique_ptr<AudioDeviceMonitor>, EventChannel> create(
        std::shared_ptr<platform::AudioHost> host, MonitorIntervals intervals = {});
    ~AudioDeviceMonitor();  // signals the task to stop, without waiting, and closes the channel

    qv::expected<void, std::string> start_monitoring(const std::optional<AudioDevice>& microphone,
                                                     const std::optional<AudioDevice>& system_audio);
    // The names to watch from the next check on (after a microphone hot swap).
    void notify_mic_swapped(std::string microphone, std::optional<std::string> system_audio);
    // Stops the task and waits for its end.
    void stop();

    // Checks completed so far (for diagnostics and tests).
    std::uint64_t checks_run() const { return shared_->checks.load(); }

    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        bool stop_pending = false;    // guarded by mu; a stop signal not yet seen
        bool change_pending = false;  // guarded by mu; a device-change wake-up not yet seen
        std::mutex swap_lock;         // guards swap
        std::optional<std::pair<std::string, std::optional<std::string>>> swap;
        std::atomic<std::uint64_t> checks{0};
    };

private:
    AudioDeviceMonitor() = default;

    std::shared_ptr<platform::AudioHost> host_;
    MonitorIntervals intervals_;
    EventChannel events_ = EventChannel::unbounded();
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::optional<rt::JoinHandle> task_;
};

}  // namespace qv::audio::devices
