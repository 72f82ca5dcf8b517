/*
 * Carries out the shell's system-audio commands and enters them in the command table. The three
 * monitoring commands share one DetectorState: its mutex guards the slot, and a filled slot is
 * what counts as active. Listing devices and starting a capture don't touch that slot. Failures
 * travel back as text, with the lower layer's message appended where there is one.
 */
#include "audio/system_audio_commands.hpp"

#include "audio/capture/system.hpp"
#include "audio/devices/device_helpers.hpp"
#include "audio/session/services.hpp"

namespace qv::audio {

qv::expected<void, std::string> start_system_audio_monitoring(std::shared_ptr<shell::EventEmitter> emitter,
                                                              DetectorState& state) {
    std::lock_guard g(state.mu);
    if (state.detector) return qv::unexpected(std::string("System audio monitoring is already active"));
    auto detector = std::make_unique<MacOSSystemAudioDetector>(state.options);
    // The slot is filled only after start returns, so an exception here leaves monitoring off.
    // Success means the detector's task was launched, not that its listeners are in place; trouble
    // installing them only reaches the log.
    detector->start(system_audio_event_callback(std::move(emitter)));
    state.detector = std::move(detector);
    return {};
}

qv::expected<void, std::string> stop_system_audio_monitoring(DetectorState& state) {
    std::lock_guard g(state.mu);
    if (!state.detector) return qv::unexpected(std::string("System audio monitoring is not active"));
    // Moving the pointer out empties the slot, and stop then waits for the detector's threads with
    // the lock still held. A concurrent start or status call therefore sees the old detector fully
    // ended. The event callback must not take this mutex, or both sides would wait for each other.
    auto detector = std::move(state.detector);
    detector->stop();
    return {};
}

bool get_system_audio_monitoring_status(DetectorState& state) {
    std::lock_guard g(state.mu);
    return state.detector != nullptr;
}

qv::expected<std::vector<std::string>, std::string> list_system_audio_devices_command(
    platform::AudioHost& host) {
    auto devices = devices::playback_output_devices(host);
    if (!devices) return qv::unexpected("Failed to list system audio devices: " + devices.error());
    std::vector<std::string> names;
    for (const auto& d : *devices) names.push_back(d.name);
    return names;
}

qv::expected<std::string, std::string> start_system_audio_capture_command(capture::TapOpener opener,
                                                                          pid_t own_pid) {
    auto stream = capture::SystemAudioCapture::start_system_audio_capture(std::move(opener), own_pid);
    if (!stream) return qv::unexpected("Failed to start system audio capture: " + stream.error());
    stream->reset();  // stops the capture again at once
    return std::string("System audio capture started successfully");
}

void register_system_audio_commands(shell::CommandTable& table) {
    using namespace qv::shell;
    table.add(
        "start_system_audio_monitoring", Exec::Task,
        [](App& app, std::shared_ptr<DetectorState> state) {
            return start_system_audio_monitoring(std::make_shared<AppEventEmitter>(app), *state);
        },
        app_handle(), state<DetectorState>("detectorState"));
    table.add(
        "stop_system_audio_monitoring", Exec::Task,
        [](std::shared_ptr<DetectorState> state) { return stop_system_audio_monitoring(*state); },
        state<DetectorState>("detectorState"));
    table.add(
        "get_system_audio_monitoring_status", Exec::Task,
        [](std::shared_ptr<DetectorState> state) -> qv::expected<bool, std::string> {
            // Reading the status cannot fail; the lambda's declared return type wraps the bool as
            // a successful result.
            return get_system_audio_monitoring_status(*state);
        },
        state<DetectorState>("detectorState"));
    // The same host the recording start opens its devices on.
    table.add(
        "list_system_audio_devices_command", Exec::Task,
        [](std::shared_ptr<recording_commands::SessionServices> services) {
            return list_system_audio_devices_command(*services->host);
        },
        state<recording_commands::SessionServices>("services"));
    // The lambda is needed because default arguments apply only in a direct call, not through a
    // function pointer.
    table.add("start_system_audio_capture_command", Exec::Task,
              [] { return start_system_audio_capture_command(); });
}

}  // namespace qv::audio
