#pragma once
// The shell's own small commands: system settings panes, the microphone and system-audio
// permission probes, the level meter switches, reading an audio file, saving a transcript, and the
// language preference the recognition engines read.
#include <string>

#include "shell/commands.hpp"
#include "util/expected.hpp"

namespace app_lib {

// Replaces the process-wide language preference, unvalidated.
qv::expected<void, std::string> set_language_preference(std::string language);

void register_shell_commands(qv::shell::CommandTable& table);

}  // namespace app_lib
