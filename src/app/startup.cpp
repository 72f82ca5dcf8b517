#include "app/startup.hpp"

#include "app/live_transcription.hpp"
#include "audio/recording/shell_bindings.hpp"
#include "audio/session/services.hpp"
#include "database/setup.hpp"
#include "database/shell_host.hpp"
#include "parakeet_engine/commands.hpp"
#include "parakeet_engine/transcription_adapter.hpp"
#include "shell/tray_refresher.hpp"
#include "summary/commands.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace app_lib {
namespace {

constexpr const char* TARGET = "app_lib";

// 2. The tray: create_tray() builds the stopped-state menu, the "main-tray" icon and starts
//    update_tray_menu; a failure is logged as "Failed to create system tray: {}" and the program
//    goes on without a tray.
void create_tray_step(qv::shell::App&) {}

// 3. Notifications: the notification start-up task is started here.
void notification_step(qv::shell::App&) { qv::log::info(TARGET, "Initializing notification system..."); }

// 4. Whisper: set_models_directory(app), then the Whisper start-up task.
void whisper_step(qv::shell::App&) {}

// 5. Parakeet: set_models_directory(app), then the Parakeet start-up task; without an application
//    data folder the start-up stops.
qv::expected<void, std::string> parakeet_step(qv::shell::App& app) {
    return qv::parakeet_engine::start_up(app, app.state<qv::shell::TrayRefresher>());
}

// 6. The model manager start-up task (models/summary in the application data folder), and the
//    services of the provider model lists and the Ollama commands.
void model_manager_step(qv::shell::App& app) { qv::summary::start_up(app); }

// 7. The database start-up, blocking the UI thread; an error stops the program with
//    "Failed to initialize database" and the error text.
qv::expected<void, std::string> database_step(qv::shell::App& app) {
    return qv::database::initialize_database_on_startup(
        std::make_shared<qv::database::ShellDatabaseHost>(app));
}

// 8. The bundled report templates of the application resources.
void templates_step(qv::shell::App& app) {
    qv::log::info(TARGET, "Initializing bundled templates directory...");
    auto resources = app.path().resource_dir();
    if (!resources) {
        qv::log::warn(TARGET, "Failed to resolve resource directory for templates");
        return;
    }
    std::filesystem::path templates = *resources / "templates";
    qv::log::info(TARGET, "Setting bundled templates directory to: {}",
                  qv::text::debug_str(templates.string()));
    // set_bundled_templates_dir(templates) goes here.
}

// The one tray refresher every family's services share. No tray is built yet, so it does nothing;
// the tray's start-up registers its own here instead.
void tray_refresher_step(qv::shell::App& app) { app.manage<qv::shell::TrayRefresher>(qv::shell::no_tray()); }

// The recording session's services over this program's engines, store files, audio host and tray;
// the stop frees the Parakeet model (no Whisper engine is built).
void recording_session_step(qv::shell::App& app) {
    auto services = std::make_shared<qv::audio::recording_commands::SessionServices>();
    services->engine_selection = [&app] { return make_engine_selection(app); };
    services->stores = std::make_shared<qv::audio::recording::ShellStoreFiles>(app);
    services->tray = app.state<qv::shell::TrayRefresher>();
    services->stop.parakeet_engine = [] { return qv::parakeet_engine::parakeet_recognizer(); };
    qv::audio::recording_commands::complete_defaults(*services);
    app.manage(services);
}

}  // namespace

void register_state(qv::shell::Builder&) {
    // In this order, each added by the issue that builds its type:
    // 1. ParallelProcessorState (Whisper parallel batches)
    // 2. the notification-manager slot (empty)
    // 3. the system-audio-detector slot (empty)
    // 4. CrmConnectorState
    // 5. ModelManagerState (empty)
}

qv::expected<void, std::string> setup_hook(qv::shell::App& app) {
    qv::log::info(TARGET, "Application setup complete");
    tray_refresher_step(app);
    recording_session_step(app);
    create_tray_step(app);
    notification_step(app);
    whisper_step(app);
    if (auto parakeet = parakeet_step(app); !parakeet) return parakeet;
    model_manager_step(app);
    if (auto db = database_step(app); !db)
        return qv::unexpected("Failed to initialize database: " + db.error());
    templates_step(app);
    return {};
}

}  // namespace app_lib
