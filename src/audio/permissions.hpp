#pragma once
// The system-audio capture permission. Nothing queries it: the first tap the program opens is what
// makes the system ask. The probe opens the tap once and drops it without capturing anything.
#include <sys/types.h>

#include <chrono>
#include <string>

#include "audio/capture/core_audio.hpp"
#include "platform/settings_panes.hpp"
#include "util/expected.hpp"

namespace qv::audio::permissions {

inline constexpr const char* LOG_TARGET = "app_lib::audio::permissions";

// Opens the tap (excluding `own_pid`), holds it for `hold` and drops it; true when it opened. Never
// an error: a refusal and any other failure both answer false, with their own log lines.
bool trigger_system_audio_permission(capture::TapOpener opener, pid_t own_pid,
                                     std::chrono::milliseconds hold = std::chrono::milliseconds(500));

// Always true: the permission cannot be read, only prompted for.
bool check_screen_recording_permission();

// Opens the privacy overview of the system settings; "Failed to open System Settings: {}" when it
// cannot.
qv::expected<void, std::string> request_screen_recording_permission(platform::SettingsPanes& panes);

}  // namespace qv::audio::permissions
