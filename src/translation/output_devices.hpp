#pragma once
// The virtual audio device and the output-device commands of the spoken-translation settings:
// whether "BlackHole 2ch" exists, its installation, and the list of playback devices. On this
// platform the virtual device is a PulseAudio null sink with a source over its monitor, both
// described "BlackHole 2ch" (one duplex device), loaded with `pactl`, and made to last like an
// installed driver through the sound server's start-up configuration (lasting_device.hpp).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_host.hpp"
#include "shell/commands.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

namespace qv::translation {

inline constexpr std::string_view BLACKHOLE_DEVICE = "BlackHole 2ch";
// The most of the installer's output that is returned, in bytes (the end is kept).
inline constexpr std::size_t INSTALL_OUTPUT_LIMIT = 2000;

struct InstallBlackholeResult {
    std::string status;  // "installed", "failed" or "brew_missing"
    std::string output;
    Json to_json() const;
};

// A blank name asks whether there is a default output device.
bool output_device_exists(platform::AudioHost& host, const std::string& name);
// The installer program (`pactl`) on the search path.
std::optional<std::filesystem::path> find_installer();
// Standard output and standard error as one text, cut to its last INSTALL_OUTPUT_LIMIT bytes at a
// character boundary.
std::string installer_output(std::string_view out, std::string_view err);

// The blocking bodies of the commands. Installs run one at a time.
qv::expected<InstallBlackholeResult, std::string> install_blackhole(platform::AudioHost& host);
qv::expected<std::vector<std::string>, std::string> output_device_names(platform::AudioHost& host);
// The uninstall path: takes the device's lines out of the user's configuration and unloads its
// modules from the running sound server, if any.
qv::expected<void, std::string> remove_virtual_device();

// check_blackhole_installed, install_blackhole, list_output_devices.
void register_output_device_commands(shell::CommandTable& table);

}  // namespace qv::translation
