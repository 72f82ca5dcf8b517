#pragma once
// Two short-lived microphone probes. trigger_audio_permission opens the default microphone for half a
// second (on macOS this is what brings up the permission prompt); verify_microphone_access_sync opens
// the chosen (or default) microphone before a recording and waits until it really delivers audio.
// Both block their thread and close their stream on every path.
#include <chrono>
#include <optional>
#include <string>

#include "platform/audio_host.hpp"
#include "util/expected.hpp"

namespace qv::audio::devices {

bool trigger_audio_permission(platform::AudioHost& host,
                              std::chrono::milliseconds play_for = std::chrono::milliseconds(500));

qv::expected<void, std::string> verify_microphone_access_sync(
    platform::AudioHost& host, const std::optional<std::string>& device_name, int checks = 50,
    std::chrono::milliseconds check_interval = std::chrono::milliseconds(100));

}  // namespace qv::audio::devices
