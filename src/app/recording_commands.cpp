/*
 * Takes the start commands of the page to the audio session's start functions and tells the user
 * when a recording has begun. Both start functions log their parameters, call the session, and
 * show the notification last and only after success. The two registered commands that take devices
 * without the tray step share one function, the shorter one filling the absent values with empty
 * optionals.
 */
#include "app/recording_commands.hpp"

#include "audio/engine_lifecycle_lock.hpp"
#include "audio/session/services.hpp"
#include "audio/session/start.hpp"
#include "shell/app.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace app_lib::recording {

namespace {

constexpr const char* TARGET = "app_lib";

using qv::text::debug_opt;

// Returns nothing on purpose of its callers: the recording already runs at this point, so a
// notification that cannot be shown is logged and does not turn the start into a failure.
void notify_started(qv::shell::App& app, const std::optional<std::string>& meeting) {
    auto notifications = app.try_state<StartNotifications>();
    // Without a registered StartNotifications, a default one serves this single call, so the
    // pointer used below is never null.
    if (!notifications) notifications = std::make_shared<StartNotifications>();
    if (auto shown = notifications->show_recording_started(app, meeting); !shown)
        qv::log::error(TARGET, "Failed to show recording started notification: {}", shown.error());
    else
        qv::log::info(TARGET, "Successfully showed recording started notification");
}

}  // namespace

// Sends its request with the given devices even when both are absent, and prefixes the session's
// error: a failure "X" comes back as "Failed to start recording: X".
qv::expected<void, std::string> start_recording(qv::shell::App& app, Services& services,
                                                std::optional<std::string> mic,
                                                std::optional<std::string> system,
                                                std::optional<std::string> meeting) {
    qv::log::info(TARGET, "🔥 CALLED start_recording with meeting: {}", debug_opt(meeting));
    qv::log::info(TARGET, "📋 Backend received parameters - mic: {}, system: {}, meeting: {}", debug_opt(mic),
                  debug_opt(system), debug_opt(meeting));
    // Answers a repeated start with a fixed message before the session is asked. The flag is only
    // read here, not claimed, so the session's own result still decides every start that gets past
    // this line.
    if (qv::audio::IS_RECORDING.load()) return qv::unexpected(std::string("Recording already in progress"));
    // The last two values are the listen mode and its source, which this command does not offer.
    qv::audio::recording_commands::StartRequest request{mic, system, meeting, std::nullopt, std::nullopt};
    if (auto started =
            qv::audio::recording_commands::start_recording_with_devices_and_meeting(app, services, request);
        !started) {
        qv::log::error(TARGET, "Failed to start audio recording: {}", started.error());
        return qv::unexpected(fmt::format("Failed to start recording: {}", started.error()));
    }
    // Reached only after a successful start, so a failed one leaves the menu alone. services.tray
    // is dereferenced unchecked and must be set.
    services.tray->update_tray_menu();
    qv::log::info(TARGET, "Recording started successfully");
    notify_started(app, meeting);
    return {};
}

// Chooses between a start with explicit devices and one with defaults, and hands the session's
// error back unchanged, without the prefix that start_recording adds.
qv::expected<void, std::string> start_recording_with_devices_and_meeting(
    qv::shell::App& app, Services& services, std::optional<std::string> mic,
    std::optional<std::string> system, std::optional<std::string> meeting, std::optional<bool> listen_mode,
    std::optional<std::string> listen_source) {
    // An absent listen mode counts as off, and the session then receives an explicit false.
    const bool listen = listen_mode.value_or(false);
    qv::log::info(
        TARGET,
        "🚀 CALLED start_recording_with_devices_and_meeting - Mic: {}, System: {}, Meeting: {}, Listen: {}",
        debug_opt(mic), debug_opt(system), debug_opt(meeting), listen);
    qv::expected<void, std::string> started;
    // One given value is enough: a microphone alone takes this branch with the system device left
    // empty. Listening with no devices must come here too, because the other call carries no
    // listen values. With no device and listening off, a listen source has no effect and the
    // defaults are used.
    if (mic || system || listen) {
        qv::log::info(TARGET, "Starting with specified devices: mic={}, system={}, meeting={}",
                      debug_opt(mic), debug_opt(system), debug_opt(meeting));
        started = qv::audio::recording_commands::start_recording_with_devices_and_meeting(
            app, services, {mic, system, meeting, listen, listen_source});
    } else {
        qv::log::info(TARGET, "No devices specified, starting with defaults and meeting: {}",
                      debug_opt(meeting));
        started = qv::audio::recording_commands::start_recording_with_meeting_name(app, services, meeting);
    }
    if (!started) {
        qv::log::error(TARGET, "Failed to start recording: {}", started.error());
        return started;
    }
    qv::log::info(TARGET, "Recording started through start_recording_with_devices_and_meeting");
    notify_started(app, meeting);
    return {};
}

// The quoted argument names are the keys the page sends, so renaming one here breaks its callers.
// Their order must match the parameters of the lambda, since several share the type Text and a
// swap would still compile.
void register_commands(qv::shell::CommandTable& table) {
    using qv::shell::App;
    using qv::shell::app_handle;
    using qv::shell::arg;
    using qv::shell::Exec;
    using qv::shell::state;
    using Text = std::optional<std::string>;
    using Shared = std::shared_ptr<Services>;
    // The shared pointer parameter keeps the services alive until the start has returned, although
    // the function called takes only a reference.
    table.add(
        "start_recording", Exec::Task,
        [](App& app, Shared services, Text mic, Text system,
           Text meeting) -> qv::expected<void, std::string> {
            return start_recording(app, *services, mic, system, meeting);
        },
        app_handle(), state<Services>("services"), arg<Text>("micDeviceName"), arg<Text>("systemDeviceName"),
        arg<Text>("meetingName"));
    // Carries no meeting name or listen values, so two absent devices lead to the start with
    // defaults.
    table.add(
        "start_recording_with_devices", Exec::Task,
        [](App& app, Shared services, Text mic, Text system) -> qv::expected<void, std::string> {
            return start_recording_with_devices_and_meeting(app, *services, mic, system, std::nullopt,
                                                            std::nullopt, std::nullopt);
        },
        app_handle(), state<Services>("services"), arg<Text>("micDeviceName"), arg<Text>("systemDeviceName"));
    // The full form: "listenAudioSource" arrives as the listen source and matters only when the
    // request branch is taken.
    table.add(
        "start_recording_with_devices_and_meeting", Exec::Task,
        [](App& app, Shared services, Text mic, Text system, Text meeting, std::optional<bool> listen,
           Text source) -> qv::expected<void, std::string> {
            return start_recording_with_devices_and_meeting(app, *services, mic, system, meeting, listen,
                                                            source);
        },
        app_handle(), state<Services>("services"), arg<Text>("micDeviceName"), arg<Text>("systemDeviceName"),
        arg<Text>("meetingName"), arg<std::optional<bool>>("listenMode"), arg<Text>("listenAudioSource"));
}

}  // namespace app_lib::recording
