#pragma once
// The machine's audio devices as the pages list them.
#include <string>

#include "platform/audio_host.hpp"
#include "shell/commands.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

namespace app_lib {

// Recording and playback devices in the listing's order, each in its JSON form.
qv::expected<qv::Json, std::string> get_audio_devices(qv::platform::AudioHost& host);

void register_audio_device_commands(qv::shell::CommandTable& table);

}  // namespace app_lib
