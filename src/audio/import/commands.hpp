#pragma once
// The import's five commands, over the ImportServices registered as managed state:
//   select_and_validate_audio_command  {}                        -> AudioFileInfo, or null (dialog closed)
//   validate_audio_file_command        {path}                    -> AudioFileInfo
//   start_import_audio_command         {sourcePath, title, language?, model?, provider?} -> {"message"}
//   cancel_import_command              {}                        -> null
//   is_import_in_progress_command      {}                        -> boolean
#include "shell/commands.hpp"

namespace qv::audio::import {

void register_commands(shell::CommandTable& table);

}  // namespace qv::audio::import
