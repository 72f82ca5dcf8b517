#pragma once
// The lasting half of the virtual device "BlackHole 2ch". Loading its two PulseAudio modules makes
// the device for the running sound server only; the lines written here load them again at every
// start of the server, in the user's own configuration, so the device is there after a new login
// as an installed driver is. What is written is taken away again by `remove_lasting_device`, the
// uninstall path (`quorvantelix --remove-virtual-device`).
//
// - PipeWire's PulseAudio server reads our own drop-in file,
//   <config>/pipewire/pipewire-pulse.conf.d/quorvantelix-blackhole-2ch.conf.
// - PulseAudio reads <config>/pulse/default.pa, which replaces the system's script: our lines go
//   between two marker lines at its end; a default.pa we create first includes the system's one.
//   Removal takes out the marked block, and the file too when nothing of the user's is left.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.hpp"

namespace qv::translation {

enum class SoundServer { PulseAudio, PipeWire };

// The server that answered `pactl info` (its "Server Name:" line names PipeWire or not).
SoundServer sound_server_of(std::string_view pactl_info);

// The two module loads, as `pactl load-module` takes them: the null sink, then the source over its
// monitor, both described "BlackHole 2ch".
std::vector<std::vector<std::string>> virtual_device_modules();

// Writes the lines for `server` under the configuration folder `config_home`; the path written.
// Writing again when they are there already changes nothing.
qv::expected<std::filesystem::path, std::string> write_lasting_device(
    SoundServer server, const std::filesystem::path& config_home);

// Takes both forms away; a folder without them is left as it is.
qv::expected<void, std::string> remove_lasting_device(const std::filesystem::path& config_home);

}  // namespace qv::translation
