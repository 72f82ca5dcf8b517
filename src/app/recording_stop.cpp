/*
 * Ends a running recording for the page and connects the session's stop to the rest of the
 * program. At start-up install_recording_stop_services fills services.stop with the engines and a
 * set of callbacks; later stop_recording hands those services to the session's stop, then sees to
 * the tray, the save folder and the notification. The callbacks that need managed state look it up
 * when they run, so they can be installed before the database is open. They hold app by reference,
 * so app must outlive them.
 */
#include "app/recording_stop.hpp"

#include <filesystem>
#include <system_error>

#include "analytics/commands.hpp"
#include "api/commands.hpp"
#include "api/settings_commands.hpp"
#include "app/engines.hpp"
#include "audio/engine_lifecycle_lock.hpp"
#include "audio/session/registry.hpp"
#include "util/log.hpp"
#include "util/private_folder.hpp"
#include "util/text.hpp"
#include "voxtral_engine/capture.hpp"

namespace app_lib {
namespace {

constexpr const char* TARGET = "app_lib";

void refresh_tray(const qv::audio::recording_commands::SessionServices& services) {
    services.tray->update_tray_menu();
}

}  // namespace

qv::expected<void, std::string> stop_recording(qv::shell::App& app,
                                               const qv::audio::recording_commands::SessionServices& services,
                                               const RecordingArgs& args) {
    qv::log::info(TARGET, "Attempting to stop recording...");
    // A repeated stop counts as success and leaves early: no tray refresh, no folder, no second
    // notification.
    if (!qv::audio::IS_RECORDING.load()) {
        qv::log::info(TARGET, "Recording is already stopped");
        return {};
    }
    if (auto stopped = qv::audio::recording_commands::stop_recording(app, services, args.save_path);
        !stopped) {
        qv::log::error(TARGET, "Failed to stop audio recording: {}", stopped.error());
        // The tray is refreshed on failure too, so its menu follows the state the failed stop left
        // behind.
        refresh_tray(services);
        return qv::unexpected("Failed to stop recording: " + stopped.error());
    }
    refresh_tray(services);

    const std::filesystem::path parent = std::filesystem::path(args.save_path).parent_path();
    std::error_code ec;
    // For "a/b.wav" the parent is "a"; a bare "b.wav" has an empty parent and needs no folder.
    // With ec the check does not throw: an error counts as "not there", and make_user_folders then
    // reports the real reason. A failure here returns an error although the recording has already
    // stopped, and skips the notification.
    if (!parent.empty() && !std::filesystem::exists(parent, ec)) {
        qv::log::info(TARGET, "Creating directory: {}", qv::text::debug_str(parent.string()));
        // The user's own place: its folders get the user's own mode.
        if (auto made = qv::fsx::make_user_folders(parent); !made) {
            const std::string message = "Failed to create save directory: " + made.error().message();
            qv::log::error(TARGET, "{}", message);
            return qv::unexpected(message);
        }
    }

    auto notifications = app.try_state<StopNotifications>();
    if (!notifications) notifications = std::make_shared<StopNotifications>();
    const qv::expected<void, std::string> shown = notifications->show_recording_stopped(app);
    // A failed notification is only logged, because the recording itself has ended properly by
    // now.
    if (shown)
        qv::log::info(TARGET, "Successfully showed recording stopped notification");
    else
        qv::log::error(TARGET, "Failed to show recording stopped notification: {}", shown.error());
    return {};
}

void register_recording_stop(qv::shell::CommandTable& table) {
    using namespace qv::shell;
    table.add(
        "stop_recording", Exec::Task,
        [](App& app, std::shared_ptr<qv::audio::recording_commands::SessionServices> services,
           RecordingArgs args) { return stop_recording(app, *services, args); },
        app_handle(), state<qv::audio::recording_commands::SessionServices>("services"),
        arg<RecordingArgs>("args"));
}

void install_recording_stop_services(qv::shell::App& app,
                                     qv::audio::recording_commands::SessionServices& services) {
    services.stop.engines = recognition_engines();
    // The lookup holds its own copy of the engines handle, not a reference to services. An unknown
    // id, or an engine without a slot getter, yields null.
    qv::audio::install_batch_engine_lookup([engines = services.stop.engines](const std::string& id)
                                               -> std::shared_ptr<qv::audio::transcription::Recognizer> {
        const auto* engine = engines->find(id);
        return engine && engine->slot.get ? engine->slot.get() : nullptr;
    });
    services.stop.summary_model_config =
        [&app]() -> std::optional<qv::audio::recording_commands::SummaryModelConfig> {
        auto state = app.try_state<qv::state::AppState>();
        auto api = app.try_state<qv::api::ApiServices>();
        if (!state || !api) return std::nullopt;
        auto config = qv::api::api_get_model_config(*state, *api->secrets, std::nullopt);
        // There are two layers to test: the outer one is empty when the query failed, the inner
        // one when no record came back.
        if (!config || !*config) return std::nullopt;
        return qv::audio::recording_commands::SummaryModelConfig{(*config)->provider, (*config)->model};
    };
    // A quit during a recording saves the meeting here: the page that would save it is gone by then.
    services.stop.save_to_library = [&app](const qv::audio::recording_commands::ExitMeeting& meeting)
        -> qv::expected<std::string, std::string> {
        auto state = app.try_state<qv::state::AppState>();
        if (!state) return qv::unexpected(std::string("The meeting library is not open"));
        return qv::api::save_recording_to_library(*state, meeting.title, meeting.folder, meeting.lines);
    };
    services.stop.analytics = qv::analytics::meeting_analytics();
    // The selection is fetched at each call, so the two flags describe that moment and not the
    // time of installation.
    services.stop.capture_selection = [] {
        auto selection = qv::voxtral_engine::capture_selection();
        return qv::audio::recording_commands::CaptureSelectionFlags{selection->enabled(),
                                                                    selection->stopped()};
    };
}

}  // namespace app_lib
