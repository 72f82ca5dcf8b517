#pragma once
// cancel_recording_start: invalidates a pending start through the cancel epoch. When the start has
// already committed its session, the cancel can no longer prevent the recording, so it waits for the
// start's tail (which holds the engine lifecycle lock) and then ends the session with the ordinary
// stop, dropping a save path in the application data folder.
#include <string>

#include "audio/session/services.hpp"
#include "util/expected.hpp"

namespace qv::shell {
class App;
}

namespace qv::audio::recording_commands {

qv::expected<void, std::string> cancel_recording_start(shell::App& app, SessionServices& services);

}  // namespace qv::audio::recording_commands
