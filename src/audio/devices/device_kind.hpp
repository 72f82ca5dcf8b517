#pragma once
// Classification of an input device as wired or Bluetooth: the transport the server reports for the
// device of that name first, then name patterns, then the buffer latency.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/audio_host.hpp"

namespace qv::audio::devices {

enum class InputDeviceKind { Wired, Bluetooth, Unknown };

constexpr std::string_view to_string(InputDeviceKind k) {
    switch (k) {
        case InputDeviceKind::Wired:
            return "Wired";
        case InputDeviceKind::Bluetooth:
            return "Bluetooth";
        case InputDeviceKind::Unknown:
            break;
    }
    return "Unknown";
}

// A buffer size or rate of 0 disables the latency estimate. `host` may be null (no transport lookup).
InputDeviceKind detect_input_device_kind(platform::AudioHost* host, const std::string& name,
                                         std::uint32_t buffer_size, std::uint32_t sample_rate);

// Buffer-duration range of a kind in milliseconds, for logs.
std::pair<int, int> buffer_duration_range_ms(InputDeviceKind kind);

}  // namespace qv::audio::devices
