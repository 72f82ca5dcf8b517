/*
 * Turns the device text sent by the UI into a name with a direction, and writes device data back
 * out as JSON. Parsing matches the suffix on a lower-cased copy but cuts the name from the
 * original text, so the name keeps its letter case.
 */
#include "audio/devices/audio_device.hpp"

#include <algorithm>
#include <cctype>

namespace qv::audio::devices {

namespace {

std::string trim(const std::string& s) {
    // The casts to unsigned char matter: the character functions are undefined for negative
    // values. For blank text the two ends cross, and the check below returns an empty string.
    auto b = std::find_if_not(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
    auto e = std::find_if_not(s.rbegin(), s.rend(), [](unsigned char c) { return std::isspace(c); }).base();
    return b < e ? std::string(b, e) : std::string();
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string strip_suffixes(std::string s, const std::string& suffix) {
    // Removes directly repeated suffixes too: "Mic (input)(input)" becomes "Mic". The suffix must
    // not be empty, or the loop would never end.
    while (s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0)
        s.erase(s.size() - suffix.size());
    return trim(s);
}

}  // namespace

qv::expected<AudioDevice, std::string> AudioDevice::from_name(const std::string& text) {
    if (trim(text).empty()) return qv::unexpected(std::string("Device name cannot be empty"));
    const std::string l = lower(text);
    // Only the exact lower-case suffix is removed; another spelling stays part of the name.
    if (l.ends_with("(input)")) return AudioDevice{strip_suffixes(text, "(input)"), DeviceType::Input};
    if (l.ends_with("(output)")) return AudioDevice{strip_suffixes(text, "(output)"), DeviceType::Output};
    return qv::unexpected(std::string("Device type (input/output) not specified in the name"));
}

nlohmann::ordered_json to_json(const AudioDevice& d) {
    nlohmann::ordered_json j;
    j["name"] = d.name;
    j["device_type"] = to_string(d.device_type);
    return j;
}

nlohmann::ordered_json to_json(const AudioOutputInfo& info) {
    nlohmann::ordered_json j;
    j["device_name"] = info.device_name;
    j["is_bluetooth"] = info.is_bluetooth;
    // An unknown rate is written as an explicit null, so the key is present either way.
    j["sample_rate"] =
        info.sample_rate ? nlohmann::ordered_json(*info.sample_rate) : nlohmann::ordered_json();
    j["device_type"] = info.device_type;
    return j;
}

}  // namespace qv::audio::devices
