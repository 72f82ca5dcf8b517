#pragma once
// AudioDevice: a device's name with its direction, as the UI and the core exchange it. The UI sends a
// chosen device as its name, a space and "(input)" or "(output)".
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "util/expected.hpp"

namespace qv::audio::devices {

// Direction of a device in the device configuration ("Input" / "Output" in JSON).
enum class DeviceType { Input, Output };

inline const char* to_string(DeviceType t) { return t == DeviceType::Input ? "Input" : "Output"; }

struct AudioDevice {
    std::string name;
    DeviceType device_type = DeviceType::Input;

    // Parses "Name (input)" / "Name (output)" (suffix in any letter case).
    static qv::expected<AudioDevice, std::string> from_name(const std::string& text);

    bool operator==(const AudioDevice&) const = default;
};

nlohmann::ordered_json to_json(const AudioDevice& d);

// The active output device as the UI is told about it.
struct AudioOutputInfo {
    std::string device_name;
    bool is_bluetooth = false;
    std::optional<std::uint32_t> sample_rate;  // null when unknown
    std::string device_type;
};

nlohmann::ordered_json to_json(const AudioOutputInfo& info);

}  // namespace qv::audio::devices
