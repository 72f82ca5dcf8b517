#pragma once
// The recording start. Holding the engine lifecycle lock from its first real step to its last, it
// validates and prepares the recognition engine, resolves and prepares the devices, builds a
// recording manager and starts its streams and pipeline, commits the session under
// START_COMMIT_LOCK and then wires up translation, the device-event processor, the transcript
// history, the transcription task and the tray. The cancel epoch is checked at fixed points; a
// cancelled start fails with "Recording start cancelled" after releasing what it holds.
//
// A stop that arrives during the tail (after the commit) takes the manager out of the registry; the
// tail notices that before each step and takes back whatever it had registered, so no listener,
// transcript sink or transcription task outlives the stopped session.
#include <optional>
#include <string>

#include "audio/session/services.hpp"
#include "util/expected.hpp"

namespace qv::shell {
class App;
}

namespace qv::audio::recording_commands {

inline constexpr const char* ALREADY_RECORDING_MESSAGE = "Recording already in progress";
// Told when the chosen original-voice devices cannot be routed: the meeting records without them.
inline constexpr const char* ORIGINAL_VOICES_OFF_FOR_MEETING =
    "This meeting records without original voices; choose their devices in Settings › General to use them.";
inline constexpr const char* RUNTIME_INIT_FAILED = "TRANSCRIPTION_RUNTIME_INITIALIZATION_FAILED";

struct StartRequest {
    std::optional<std::string> mic_device_name;
    std::optional<std::string> system_device_name;
    std::optional<std::string> meeting_name;
    std::optional<bool> listen_mode;
    std::optional<std::string> listen_audio_source;
};

// Named devices, meeting name and listen mode.
qv::expected<void, std::string> start_recording_with_devices_and_meeting(shell::App& app,
                                                                         SessionServices& services,
                                                                         StartRequest request);
// The devices come from the recording preferences.
qv::expected<void, std::string> start_recording_with_meeting_name(shell::App& app, SessionServices& services,
                                                                  std::optional<std::string> meeting_name);

// Both sequences in one.
enum class StartVariant { WithDevices, WithMeetingName };
qv::expected<void, std::string> run_recording_start(shell::App& app, SessionServices& services,
                                                    StartVariant variant, StartRequest request);

// The start's error for a failed RecordingManager::start_recording.
std::string map_recording_start_error(shell::App& app, SessionServices& services,
                                      const RecordingStartError& error);

}  // namespace qv::audio::recording_commands
