#pragma once
// AudioDevice: a device's name with its direction, as the UI and the core exchange it. The UI sends a
// chosen device as its name, a space and "(input)" or "(output)".
#include <string>

#include <nlohmann/json.hpp>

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

}  // namespace qv::audio::devices
