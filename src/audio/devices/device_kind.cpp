/*
 * Decides whether an input device is treated as wired or Bluetooth, stopping at the first piece of
 * evidence that settles it. The transport found through hal_devices() comes first, then words in
 * the name, then the length of the buffer; when none decides, the answer is Unknown. A null host,
 * a failed listing or an unfamiliar transport is no error but hands over to the next step. A
 * separate function maps the resulting kind to a range of buffer durations.
 */
#include "audio/devices/device_kind.hpp"

#include <array>
#include <cctype>

#include "audio/devices/device_helpers.hpp"
#include "util/log.hpp"

namespace qv::audio::devices {

namespace {

constexpr std::string_view TARGET = "app_lib::audio::device_detection";

// Patterns must be in lower case, as they are sought in a lowered copy of the name.
constexpr std::array<std::string_view, 3> TIER1 = {"airpods", "airpods pro", "airpods max"};
constexpr std::array<std::string_view, 9> TIER2 = {"bluetooth", "wh-1000xm",   "quietcomfort",
                                                   "freebuds",  "galaxy buds", "surface headphones",
                                                   "beats",     "jabra",       "plantronics"};
// The space keeps a "bt" inside a word from counting: "BT Headset" and "Desk BT" match, "Subtle
// Mic" does not.
constexpr std::array<std::string_view, 2> TIER3_BT = {"bt ", " bt"};
constexpr std::array<std::string_view, 5> VIRTUAL = {"blackhole", "vb-audio", "virtual", "loopback",
                                                     "monitor"};

// Returns a pointer into `pats`, valid after the call because the arrays passed here are constants
// at namespace scope; a temporary array would leave it dangling. If several patterns match, the
// first in array order is returned.
template <std::size_t N>
const std::string_view* find_pattern(const std::string& lname, const std::array<std::string_view, N>& pats) {
    for (const auto& p : pats)
        if (lname.find(p) != std::string::npos) return &p;
    return nullptr;
}

}  // namespace

std::pair<int, int> buffer_duration_range_ms(InputDeviceKind kind) {
    switch (kind) {
        case InputDeviceKind::Wired:
            return {20, 50};
        case InputDeviceKind::Bluetooth:
            return {80, 200};
        case InputDeviceKind::Unknown:
            break;
    }
    // Unknown shares Bluetooth's lower bound of 80 ms instead of the wired 20 ms, so an undecided
    // device gets the cautious range.
    return {80, 180};
}

InputDeviceKind detect_input_device_kind(platform::AudioHost* host, const std::string& name,
                                         std::uint32_t buffer_size, std::uint32_t sample_rate) {
    qv::log::info(TARGET, "🔍 Detecting device type for: '{}'", name);

    if (host) {
        auto devs = hal_devices(*host);
        if (devs) {
            for (const auto& d : *devs) {
                // The first entry of this name decides: a second one is not consulted, even when
                // the first has no transport.
                if (d.name != name) continue;
                const std::string bus = d.bus();
                if (bus.empty()) break;  // no transport known
                if (bus == "usb") {
                    qv::log::info(TARGET, "✅ macOS Core Audio: USB detected for '{}'", name);
                    return InputDeviceKind::Wired;
                }
                if (bus == "bluetooth") {
                    qv::log::info(TARGET, "✅ macOS Core Audio: Bluetooth detected for '{}'", name);
                    return InputDeviceKind::Bluetooth;
                }
                if (bus == "pci" || bus == "platform" || bus == "isa") {
                    qv::log::info(TARGET, "✅ macOS Core Audio: Built-in detected for '{}'", name);
                    return InputDeviceKind::Wired;
                }
                qv::log::debug(TARGET, "macOS Core Audio: Unknown transport type for '{}': {}", name, bus);
                // Leaves the loop without an answer, so the name is judged next.
                break;
            }
        }
    }

    std::string lname = name;
    for (auto& c : lname) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto p = find_pattern(lname, TIER1)) {
        qv::log::info(TARGET, "🎧 Tier 1 Bluetooth pattern matched: '{}' (pattern: '{}')", name, *p);
        return InputDeviceKind::Bluetooth;
    }
    if (auto p = find_pattern(lname, TIER2)) {
        qv::log::info(TARGET, "🎧 Tier 2 Bluetooth pattern matched: '{}' (pattern: '{}')", name, *p);
        return InputDeviceKind::Bluetooth;
    }
    if (auto p = find_pattern(lname, TIER3_BT)) {
        qv::log::warn(TARGET,
                      "⚠️ Tier 3 Bluetooth pattern matched: '{}' (pattern: '{}') - lower confidence",
                      name, *p);
        return InputDeviceKind::Bluetooth;
    }
    if (lname.find("wireless") != std::string::npos) {
        qv::log::warn(TARGET,
                      "⚠️ Tier 3 Bluetooth pattern matched: '{}' (pattern: '{}') - lower confidence",
                      name, "wireless");
        return InputDeviceKind::Bluetooth;
    }
    // Comes after the Bluetooth patterns, so "Virtual Bluetooth Cable" has already been classed as
    // Bluetooth.
    if (auto p = find_pattern(lname, VIRTUAL)) {
        qv::log::info(TARGET, "🔌 Virtual audio device detected: '{}' (pattern: '{}') - treating as Wired",
                      name, *p);
        return InputDeviceKind::Wired;
    }

    if (buffer_size != 0 && sample_rate != 0) {
        // At 48000 Hz a buffer of 4096 lasts 85.33 ms and counts as Bluetooth, 512 lasts 10.67 ms
        // and counts as Wired, and 1024 lasts 21.33 ms and stays undecided, as would exactly 20 or
        // 50 ms. The casts come before the division because 512 / 48000 in integers is 0.
        const double latency = static_cast<double>(buffer_size) / static_cast<double>(sample_rate) * 1000.0;
        if (latency > 50.0) {
            qv::log::warn(TARGET,
                          "⚠️ High buffer latency detected: {:.2f}ms (buffer_size={}, sample_rate={})",
                          latency, buffer_size, sample_rate);
            qv::log::warn(TARGET, "   Treating as Bluetooth device (buffer size heuristic)");
            return InputDeviceKind::Bluetooth;
        }
        if (latency < 20.0) {
            qv::log::debug(TARGET, "✓ Low buffer latency: {:.2f}ms - likely wired device", latency);
            return InputDeviceKind::Wired;
        }
        qv::log::debug(
            TARGET,
            "⚠️ Ambiguous buffer latency: {:.2f}ms - cannot determine device type from buffer size",
            latency);
    }
    qv::log::warn(
        TARGET,
        "⚠️ Could not determine device type for '{}', using conservative (Bluetooth-like) settings",
        name);
    return InputDeviceKind::Unknown;
}

}  // namespace qv::audio::devices
