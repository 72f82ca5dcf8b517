#pragma once
// Two short-lived microphone probes. trigger_audio_permission opens the default microphone for half a
// second (on macOS this is what brings up the permission prompt); verify_microphone_access_sync opens
// the chosen (or default) microphone before a recording and waits until it really delivers audio.
// Both block their thread and close their stream on every path.
#include <chrono>
#include <optional>
#include <string>

#include "platform/audio_host.hpp"
#include "platform/build_os.hpp"
#include "util/expected.hpp"

namespace qv::audio::devices {

// The microphone delivered nothing during the access check. On macOS that means its permission is
// missing; PulseAudio asks for no permission, so on Linux the source is muted, suspended or gone.
inline constexpr const char* MICROPHONE_SILENT_MESSAGE = platform::macos_or_linux(
    "Microphone permission not granted. Please allow microphone access in System Settings > Privacy & "
    "Security > Microphone, then try again.",
    "Microphone delivered no audio. Check in the system's sound settings that it is connected and not muted, "
    "then try again.");

bool trigger_audio_permission(platform::AudioHost& host,
                              std::chrono::milliseconds play_for = std::chrono::milliseconds(500));

qv::expected<void, std::string> verify_microphone_access_sync(
    platform::AudioHost& host, const std::optional<std::string>& device_name, int checks = 50,
    std::chrono::milliseconds check_interval = std::chrono::milliseconds(100));

}  // namespace qv::audio::devices
