#pragma once
// The shell's start commands around the recording session's start: start_recording,
// start_recording_with_devices and start_recording_with_devices_and_meeting. They add the guard
// against a second start (start_recording only), the choice between the default-device start and
// the named-device start, the tray refresh and the recording-started notification.
#include <memory>
#include <optional>
#include <string>

#include "audio/session/services.hpp"
#include "shell/commands.hpp"
#include "util/expected.hpp"

namespace app_lib::recording {

// The recording-started notification; the notification manager plugs in here. The default shows
// nothing and succeeds.
class StartNotifications {
public:
    virtual ~StartNotifications() = default;
    virtual qv::expected<void, std::string> show_recording_started(qv::shell::App&,
                                                                   const std::optional<std::string>&) {
        return {};
    }
};

using Services = qv::audio::recording_commands::SessionServices;

qv::expected<void, std::string> start_recording(qv::shell::App& app, Services& services,
                                                std::optional<std::string> mic,
                                                std::optional<std::string> system,
                                                std::optional<std::string> meeting);
qv::expected<void, std::string> start_recording_with_devices_and_meeting(
    qv::shell::App& app, Services& services, std::optional<std::string> mic,
    std::optional<std::string> system, std::optional<std::string> meeting, std::optional<bool> listen_mode,
    std::optional<std::string> listen_source);

void register_commands(qv::shell::CommandTable& table);

}  // namespace app_lib::recording
