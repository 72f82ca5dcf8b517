#pragma once
// Pause, resume and the queries the UI and the tray poll while a recording runs. They act only on
// the live session in the registry: they start and stop nothing and never touch the device streams
// (while paused, the recording state discards captured audio before the pipeline).
#include <optional>
#include <string>

#include "audio/session/services.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

namespace qv::shell {
class App;
}

namespace qv::audio::recording_commands {

qv::expected<void, std::string> pause_recording(shell::App& app, SessionServices& services);
qv::expected<void, std::string> resume_recording(shell::App& app, SessionServices& services);
bool is_recording_paused();
bool is_recording();
// The recording-state record, keys in ascending order.
qv::Json get_recording_state();
std::optional<std::string> get_meeting_folder_path();
std::optional<std::string> get_recording_meeting_name();
qv::Json get_transcript_history();

}  // namespace qv::audio::recording_commands
