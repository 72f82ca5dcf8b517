#pragma once
// The command table: the one place that knows every family's commands.
#include <memory>

#include "shell/commands.hpp"

namespace app_lib {

// Builds the table once: every family registers the commands it implements. A command whose
// family is not built yet is not in the table, and its call is rejected as not found.
std::shared_ptr<const qv::shell::CommandTable> build_command_table();

// The record get_transcription_status always answers: an idle queue.
qv::shell::Json idle_transcription_status();

}  // namespace app_lib
