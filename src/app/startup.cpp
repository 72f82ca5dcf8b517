#include "app/startup.hpp"

#include "api/services.hpp"
#include "app/engines.hpp"
#include "app/live_transcription.hpp"
#include "app/recording_commands.hpp"
#include "app/recording_stop.hpp"
#include "app/tray.hpp"
#include "audio/deep_transcript/deep_transcript.hpp"
#include "audio/import/services.hpp"
#include "audio/import/validation.hpp"
#include "audio/pipeline/neighbours.hpp"
#include "audio/recording/preferences.hpp"
#include "audio/recording/recordings_folder.hpp"
#include "audio/recording/shell_bindings.hpp"
#include "audio/session/registry.hpp"
#include "audio/session/services.hpp"
#include "audio/system_detector.hpp"
#include "audio/vad/silero_model.hpp"
#include "crm_connector/state.hpp"
#include "database/setup.hpp"
#include "database/shell_host.hpp"
#include "notifications/recording.hpp"
#include "shell/event_emitter.hpp"
#include "shell/plugins.hpp"
#include "shell/tray_refresher.hpp"
#include "shell/uploads.hpp"
#include "summary/commands.hpp"
#include "summary/language.hpp"
#include "summary/summary_commands.hpp"
#include "summary/summary_engine/commands.hpp"
#include "summary/summary_engine/sidecar.hpp"
#include "summary/templates/loader.hpp"
#include "translation/events.hpp"
#include "translation/original_audio.hpp"
#include "translation/recording_ports.hpp"
#include "translation/settings.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/private_folder.hpp"
#include "util/text.hpp"
#include "voxtral_engine/engine.hpp"
#include "voxtral_engine/port.hpp"

namespace app_lib {
namespace {

constexpr const char* TARGET = "app_lib";
constexpr const char* UPLOAD_AUDIO = "audio";
constexpr const char* UPLOAD_DOCUMENT = "document";

// 2. The tray: the stopped-state menu on the "main-tray" icon, then a refresh; without a tray the
//    program goes on.
void create_tray_step(qv::shell::App& app) {
    if (auto created = tray::create_tray(app); !created)
        qv::log::error(TARGET, "Failed to create system tray: {}", created.error());
}

// The recording commands' notification ports, over the notification-manager slot.
class RecordingStartNotifications final : public recording::StartNotifications {
public:
    explicit RecordingStartNotifications(std::shared_ptr<qv::notifications::NotificationManagerSlot> slot)
        : slot_(std::move(slot)) {}
    qv::expected<void, std::string> show_recording_started(
        qv::shell::App& app, const std::optional<std::string>& meeting) override {
        return qv::notifications::show_recording_started_notification(app, *slot_, meeting);
    }

private:
    std::shared_ptr<qv::notifications::NotificationManagerSlot> slot_;
};

class RecordingStopNotifications final : public StopNotifications {
public:
    explicit RecordingStopNotifications(std::shared_ptr<qv::notifications::NotificationManagerSlot> slot)
        : slot_(std::move(slot)) {}
    qv::expected<void, std::string> show_recording_stopped(qv::shell::App& app) override {
        return qv::notifications::show_recording_stopped_notification(app, *slot_);
    }

private:
    std::shared_ptr<qv::notifications::NotificationManagerSlot> slot_;
};

// The notification start-up task: create the manager, give consent, record permission, store it.
void notification_startup_task(qv::shell::App& app) {
    auto slot = app.state<qv::notifications::NotificationManagerSlot>();
    // Commands that came meanwhile wait for this task's end, whatever it ends with.
    struct Done {
        qv::notifications::NotificationManagerSlot& slot;
        ~Done() { slot.end_startup(); }
    } done{*slot};
    auto manager = qv::notifications::initialize_notification_manager(app);
    if (!manager) {
        qv::log::error(TARGET, "Failed to initialize notification manager: {}", manager.error());
        return;
    }
    if (auto consent = manager->set_consent(true); !consent)
        qv::log::error(TARGET, "Failed to set initial consent: {}", consent.error());
    if (auto permission = manager->request_permission(); !permission)
        qv::log::error(TARGET, "Failed to request initial permission: {}", permission.error());
    slot->store(std::move(*manager));
    qv::log::info(TARGET, "Notification system initialized with default permissions");
}

// 3. Notifications: the recording notification ports, then the start-up task.
void notification_step(qv::shell::App& app) {
    auto slot = app.state<qv::notifications::NotificationManagerSlot>();
    app.manage<recording::StartNotifications>(std::make_shared<RecordingStartNotifications>(slot));
    app.manage<StopNotifications>(std::make_shared<RecordingStopNotifications>(slot));
    qv::log::info(TARGET, "Initializing notification system...");
    slot->begin_startup();
    app.spawn("notification start-up", [&app] { notification_startup_task(app); });
}

// 4. Each recognition engine's start-up in registration order (Whisper, Parakeet: their models
//    folder, then their start-up task); without an application data folder the start-up stops.
qv::expected<void, std::string> engines_step(qv::shell::App& app) {
    for (const auto& engine : recognition_engines()->all())
        if (engine.program.start_up)
            if (auto started = engine.program.start_up(app); !started) return started;
    return {};
}

// 6. The model manager start-up task (models/summary in the application data folder); a failure is
//    only logged and the built-in AI commands build the manager on first use. Then the services of
//    the provider model lists and the Ollama commands.
void model_manager_step(qv::shell::App& app) {
    qv::summary::summary_engine::start_model_manager(app);
    // The built-in AI leaves live transcription its processors while a recording runs.
    qv::audio::recording_commands::set_recording_listener(
        qv::summary::summary_engine::set_live_transcription);
    qv::summary::start_up(app);
}

// 7. The database start-up, blocking the UI thread; an error stops the program with
//    "Failed to initialize database" and the error text.
qv::expected<void, std::string> database_step(qv::shell::App& app) {
    auto notice =
        qv::database::initialize_database_on_startup(std::make_shared<qv::database::ShellDatabaseHost>(app));
    if (!notice) return qv::unexpected(notice.error());
    app.manage(std::make_shared<qv::database::FirstLaunchNotice>(qv::database::FirstLaunchNotice{*notice}));
    return {};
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
    qv::summary::templates::set_bundled_templates_dir(templates);
}

// The data commands' services: the desktop's secret store for provider keys, the recordings
// folders of the recording preferences, and the opener; and the summary commands' services over
// the same secret store and the shell's file dialog.
void api_services_step(qv::shell::App& app) {
    auto services = std::make_shared<qv::api::ApiServices>();
    services->secrets = qv::platform::make_system_secret_store();
    services->recordings_roots = [&app] {
        qv::audio::recording::ShellStoreFiles stores(app);
        return qv::audio::recording::recordings_roots(stores,
                                                      qv::audio::recording::process_capture_backend());
    };
    app.manage(services);
    // The summary job reads the same keys.
    auto summary = qv::summary::make_summary_services(services->secrets);
    summary->uploaded_document = [](qv::shell::App& app,
                                    const std::string& id) -> std::optional<std::filesystem::path> {
        auto uploads = app.try_state<qv::shell::Uploads>();
        return uploads ? uploads->find(id, UPLOAD_DOCUMENT) : std::nullopt;
    };
    summary->release_upload = [](qv::shell::App& app, const std::string& id) {
        if (auto uploads = app.try_state<qv::shell::Uploads>()) uploads->remove(id);
    };
    app.manage(summary);
}

// The one tray refresher every family's services share: the recording session's start, pause,
// resume and stop, the shell's recording commands and the Parakeet download refresh through it.
void tray_refresher_step(qv::shell::App& app) {
    app.manage<qv::shell::TrayRefresher>(tray::tray_refresher(app));
}

// The recording session's services over this program's engines, store files, audio host and tray;
// the stop frees the configured engine's model and reports the stored summary model and the
// meeting's end to the usage analytics. The batch jobs' unload reaches the same two slots.
void recording_session_step(qv::shell::App& app) {
    auto services = std::make_shared<qv::audio::recording_commands::SessionServices>();
    services->engine_selection = [&app] { return make_engine_selection(app); };
    services->stores = std::make_shared<qv::audio::recording::ShellStoreFiles>(app);
    services->tray = app.state<qv::shell::TrayRefresher>();
    services->host = qv::platform::default_audio_host();
    services->translation = std::make_shared<qv::translation::LiveTranslation>(
        qv::translation::events::app_context(app), services->host);
    auto events = std::make_shared<qv::shell::AppEventEmitter>(app);
    // Capture feeds the untranslated-voice route, which plays only while it is committed and live.
    services->manager_options = [events] {
        qv::audio::RecordingManagerOptions options;
        options.streams.route = qv::translation::original_audio::capture_route();
        // Listen mode, the speech gate of spoken output and voice activity for the sentence lanes.
        options.pipeline.translation = qv::translation::pipeline_translation_hooks();
        // Live speaker identification; each client starts only while the switch is on, and a helper
        // lost during the recording is told to the page.
        options.pipeline.speaker_clients = qv::audio::pipeline::diarization_speaker_clients(events);
        return options;
    };
    install_recording_stop_services(app, *services);
    services->stop.translation =
        qv::translation::translation_sessions(qv::translation::events::app_context(app));
    // The streaming recognition server runs from the "sepharune" folder of the resources.
    if (auto resources = app.path().resource_dir())
        qv::voxtral_engine::set_development_server_folder(*resources / "sepharune");
    services->streaming = std::make_shared<qv::voxtral_engine::VoxtralRecognitionPort>();
    qv::audio::recording_commands::complete_defaults(*services);
    app.manage(services);
    // Every recording's pipeline runs the voice-activity model: its session is built now, off the
    // recording start's path.
    app.spawn("voice-activity model", [] { qv::audio::vad::prepare_silero_session(); });
    // Meetings recorded before meeting folders were private are made private once, off the start; a
    // mark in the app data folder says it was done, so later starts skip the walk.
    if (auto data = app.path().app_data_dir(); data) {
        app.spawn("private meetings", [mark = *data / ".meetings-made-private"] {
            std::error_code ec;
            if (std::filesystem::exists(mark, ec)) return;
            const auto folder = qv::audio::recording::get_default_recordings_folder();
            if (const auto seen = qv::audio::recording::make_recorded_meetings_private(folder); seen > 0)
                qv::log::info(TARGET, "Meeting folders checked to be private: {} in {}", seen,
                              folder.string());
            if (auto marked = qv::fsx::atomic_write(mark, "", qv::fsx::PRIVATE_FILE_MODE); !marked)
                qv::log::warn(TARGET, "Could not mark the meetings as made private: {}", marked.error());
        });
    }
}

// Headless: the files a browser sends in place of the file dialogs, each use capped as the command
// that reads the file caps a chosen one, kept in the app data folder until the command has used them.
void uploads_step(qv::shell::App& app) {
    if (app.mode() != qv::shell::Mode::Headless) return;
    auto data = app.path().app_data_dir();
    if (!data) {
        qv::log::warn(TARGET, "No uploads from the browser: {}", data.error());
        return;
    }
    std::vector<qv::shell::Uploads::Use> uses;
    uses.push_back(
        {UPLOAD_AUDIO, qv::audio::import::MAX_IMPORT_BYTES,
         [](const std::string&, std::uintmax_t size) { return qv::audio::import::too_large_message(size); }});
    uses.push_back({UPLOAD_DOCUMENT, qv::summary::context_document::MAX_DOCUMENT_BYTES,
                    [](const std::string& name, std::uintmax_t) {
                        return qv::summary::context_document::too_large_message(name);
                    }});
    app.manage(std::make_shared<qv::shell::Uploads>(*data / "uploads", std::move(uses)));
}

// The audio-file import's services: the shell's events, database state and file dialog, and the
// built-in engine slots; and the Deep pass's over them.
void import_services_step(qv::shell::App& app) {
    auto services = std::make_shared<qv::audio::import::ImportServices>();
    services->events = std::make_shared<qv::shell::AppEventEmitter>(app);
    services->app_state = [&app] { return app.try_state<qv::state::AppState>(); };
    services->engines = recognition_engines();
    services->recordings_roots = [&app] {
        qv::audio::recording::ShellStoreFiles stores(app);
        return qv::audio::recording::recordings_roots(stores,
                                                      qv::audio::recording::process_capture_backend());
    };
    services->pick_file = [&app](std::string_view filter, const std::vector<std::string>& extensions) {
        return qv::shell::plugins::pick_one_file(app, {std::string(filter), extensions});
    };
    services->release_source = [&app](const std::filesystem::path& source) {
        if (auto uploads = app.try_state<qv::shell::Uploads>()) uploads->remove_file(source);
    };
    app.manage(services);

    // The Deep pass shares the batch services and the data commands' secret store; its language
    // comes from the summaries' transcript detection.
    auto deep = std::make_shared<qv::audio::deep_transcript::DeepTranscriptServices>();
    deep->batch = services;
    auto api = app.try_state<qv::api::ApiServices>();
    deep->secrets = api ? api->secrets : qv::platform::make_system_secret_store();
    deep->detect_language = [](const std::vector<std::string>& texts) {
        return qv::summary::language::detect_summary_language(texts).language;
    };
    app.manage(deep);
}

}  // namespace

void register_state(qv::shell::Builder& builder) {
    // In this order, each added by the issue that builds its type:
    // 1. the recognition engines' state (Whisper: ParallelProcessorState, its parallel batches)
    for (const auto& engine : recognition_engines()->all())
        if (engine.program.register_state) engine.program.register_state(builder);
    // 2. the notification-manager slot (empty)
    builder.manage(std::make_shared<qv::notifications::NotificationManagerSlot>());
    // 3. the system-audio-detector slot (empty)
    builder.manage(std::make_shared<qv::audio::DetectorState>());
    // 4. CrmConnectorState (empty: no connection, no pending pairing, no open previews)
    builder.manage(std::make_shared<qv::crm_connector::CrmConnectorState>());
    // 5. ModelManagerState (empty)
    builder.manage(std::make_shared<qv::summary::summary_engine::ModelManagerState>());
}

qv::expected<void, std::string> setup_hook(qv::shell::App& app) {
    qv::log::info(TARGET, "Application setup complete");
    uploads_step(app);
    api_services_step(app);
    tray_refresher_step(app);
    recording_session_step(app);
    import_services_step(app);
    create_tray_step(app);
    notification_step(app);
    if (auto engines = engines_step(app); !engines) return engines;
    model_manager_step(app);
    if (auto db = database_step(app); !db)
        return qv::unexpected("Failed to initialize database: " + db.error());
    templates_step(app);
    return {};
}

}  // namespace app_lib
