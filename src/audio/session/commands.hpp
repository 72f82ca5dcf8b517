#pragma once
// The session commands the UI calls directly: cancel_recording_start, pause_recording,
// resume_recording, is_recording_paused, is_recording, get_recording_state,
// get_meeting_folder_path, get_recording_meeting_name and get_transcript_history, each run as a task.
// (The start commands are the application's wrappers around start.hpp.)
#include "shell/commands.hpp"

namespace qv::audio::recording_commands {

void register_commands(shell::CommandTable& table);

}  // namespace qv::audio::recording_commands
