#pragma once
// The system-audio commands: monitoring (start, stop, status) through the detector slot, the list of
// playback devices, and a one-shot start of the system-audio capture.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/capture/core_audio.hpp"
#include "audio/system_detector.hpp"
#include "platform/audio_host.hpp"
#include "shell/commands.hpp"
#include "util/expected.hpp"

namespace qv::audio {

qv::expected<void, std::string> start_system_audio_monitoring(std::shared_ptr<shell::EventEmitter> emitter,
                                                              DetectorState& state);
qv::expected<void, std::string> stop_system_audio_monitoring(DetectorState& state);
bool get_system_audio_monitoring_status(DetectorState& state);

qv::expected<std::vector<std::string>, std::string> list_system_audio_devices_command(
    platform::AudioHost& host);
// `opener` and `own_pid` default to the program's tap and process.
qv::expected<std::string, std::string> start_system_audio_capture_command(capture::TapOpener opener = {},
                                                                          pid_t own_pid = 0);

void register_system_audio_commands(shell::CommandTable& table);

}  // namespace qv::audio
