#include "app/lifecycle.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/engines.hpp"
#include "app/tray.hpp"
#include "audio/engine_lifecycle_lock.hpp"
#include "audio/level_monitor.hpp"
#include "audio/session/registry.hpp"
#include "audio/session/services.hpp"
#include "audio/session/stop.hpp"
#include "audio/vad/silero_model.hpp"
#include "database/setup.hpp"
#include "database/shell_host.hpp"
#include "rt/executor.hpp"
#include "shell/page_listeners.hpp"
#include "summary/summary_engine/client.hpp"
#include "translation/speech.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "voxtral_engine/engine.hpp"

namespace app_lib {
namespace {
constexpr const char* TARGET = "app_lib";
// Bringing the main window forward belongs to the tray module, whose target its lines carry.
constexpr const char* FOCUS_TARGET = "app_lib::tray";
}  // namespace

void focus_window(qv::shell::Window* main) {
    if (main == nullptr) {
        qv::log::warn(FOCUS_TARGET, "Could not find main window");
        return;
    }
    // Every step is tried, whatever the one before it did.
    if (auto r = main->unminimize(); !r)
        qv::log::error(FOCUS_TARGET, "Failed to unminimize main window: {}", r.error());
    if (auto r = main->show(); !r) qv::log::error(FOCUS_TARGET, "Failed to show main window: {}", r.error());
    if (auto r = main->set_focus(); !r)
        qv::log::error(FOCUS_TARGET, "Failed to focus main window: {}", r.error());
    if (auto r = main->eval("window.focus()"); !r)
        qv::log::error(FOCUS_TARGET, "Failed to focus main webview: {}", r.error());
}

void focus_main_window(qv::shell::App& app) { focus_window(app.window("main")); }

void on_window_event(qv::shell::App& app, qv::shell::Window& window, qv::shell::WindowEvent& event) {
    if (event.kind != qv::shell::WindowEvent::Kind::CloseRequested || window.label() != "main") return;
    // A start still pending is abandoned; a committed recording goes on behind the hidden window.
    qv::audio::recording_commands::cancel_pending_start_on_close();
    event.prevent_close();
    if (qv::shell::page_listens(app, window.label(), CLOSE_REQUESTED_EVENT)) {
        // The page guards its unsaved edits: it asks the user, and lets the close go ahead with
        // "plugin:window|destroy", which hides the window.
        qv::log::info(TARGET, "Main window close request passed to the page");
        app.emit(CLOSE_REQUESTED_EVENT, qv::Json(nullptr));
        return;
    }
    if (auto hidden = window.hide(); hidden) {
        qv::log::info(TARGET, "Main window hidden to tray on close request");
    } else {
        qv::log::error(TARGET, "Failed to hide main window on close request: {}", hidden.error());
    }
}

void on_second_instance(qv::shell::App& app, const std::vector<std::string>& args, const std::string& cwd) {
    qv::log::info(TARGET, "Second app instance requested with args: {}, cwd: {}", qv::text::debug(args),
                  qv::text::debug_str(cwd));
    focus_main_window(app);
}

void on_run_event(qv::shell::App& app, qv::shell::RunEvent& event, const ExitOptions& options) {
    switch (event.kind) {
        case qv::shell::RunEvent::Kind::Reopen:
            focus_main_window(app);
            break;
        case qv::shell::RunEvent::Kind::Exit:
            qv::log::info(TARGET, "Application exiting, cleaning up resources...");
            exit_cleanup(app, options);
            qv::log::info(TARGET, "Application cleanup complete");
            break;
        case qv::shell::RunEvent::Kind::Ready:
            break;
    }
}

bool run_cleanup_step(const std::string& name, std::function<void()> step, std::chrono::milliseconds limit) {
    auto handle = qv::rt::spawn(name, [name, step = std::move(step)] {
        try {
            step();
        } catch (const std::exception& e) {
            qv::log::error(TARGET, "{} failed: {}", name, e.what());
        }
    });
    if (handle.join_for(limit)) return true;
    qv::log::warn(TARGET, "{} did not finish within {}; going on with the exit", name,
                  qv::text::debug_duration(limit));
    handle.detach();
    return false;
}

void exit_cleanup(qv::shell::App& app, const ExitOptions& options) {
    // The first launch's delayed event refers to the application: it must not fire into one that is
    // going away. Once cancelled it is not running and never starts.
    if (auto notice = app.try_state<qv::database::FirstLaunchNotice>()) notice->timer.cancel();
    // Nor may the tray's delayed refreshes (the recording's stop below asks for one: it is not made).
    tray::stop_tray_refreshes(app);

    // 0. A recording that still runs is saved first, so quitting never loses it: its audio and
    //    metadata are final before the exit waits on transcription, and every wait of the stop is
    //    short, since a SIGTERM at logout or shutdown is followed by a kill.
    if (qv::audio::IS_RECORDING.load()) {
        qv::log::info(TARGET, "Stopping the active recording before exit...");
        auto found = app.try_state<qv::audio::recording_commands::SessionServices>();
        qv::audio::recording_commands::SessionServices services;
        if (found) {
            services = *found;
        } else {
            qv::audio::recording_commands::complete_defaults(services);
        }
        auto& limits = services.stop.limits;
        limits.drain = std::min(limits.drain, options.recording_drain);
        limits.streaming_drain = std::min(limits.streaming_drain, options.recording_drain);
        limits.cancel_wait = std::min(limits.cancel_wait, options.recording_let_go);
        limits.translation = std::min(limits.translation, options.recording_let_go);
        if (auto stopped = qv::audio::recording_commands::stop_recording(
                app, services, std::string(), qv::audio::recording_commands::StopMode::Exit);
            !stopped)
            qv::log::error(TARGET, "Failed to stop the recording before exit: {}", stopped.error());
    }

    // A level meter still running would keep the run time's workers from ever ending.
    qv::audio::simple_level_monitor::end_audio_level_monitoring();
    // The voice-activity model's build begun at program start must not run on while the process ends.
    qv::audio::vad::end_silero_session_builds();
    // Nor an engine's own work (the preparation of a downloaded speech model for this processor).
    for (const auto& engine : recognition_engines()->all())
        if (engine.program.end_at_exit) engine.program.end_at_exit();

    // 1. Database: checkpoint the write-ahead log and close the pool when AppState exists. Bounded
    //    by options.database_wait, since a connection still in use could keep the program from ever
    //    ending.
    {
        auto host = std::make_shared<qv::database::ShellDatabaseHost>(app);
        const auto wait = options.database_wait;
        run_cleanup_step(
            "Database cleanup", [host, wait] { qv::database::cleanup_database_on_exit(*host, wait); },
            wait + std::chrono::seconds(1));
    }

    // 2. Local LLM server: the current one and any still draining after a settings change. Each
    //    stop waits its grace for the exit and then kills, so the step ends.
    qv::log::info(TARGET, "Cleaning up sidecar...");
    run_cleanup_step(
        "Sidecar cleanup",
        [] {
            if (auto r = qv::summary::summary_engine::force_shutdown_sidecar(); !r)
                qv::log::error(TARGET, "Failed to force shutdown sidecar: {}", r.error().message);
        },
        options.sidecar_wait);

    // 3. Spoken translation: everything pending is cancelled, and the text-to-speech server this
    //    program started is killed and reaped before the call returns.
    qv::translation::apply_spoken_setting(false);

    // 4. Streaming recognition: the server is killed without a word to it.
    run_cleanup_step(
        "Voxtral shutdown", [] { qv::voxtral_engine::shutdown(); }, std::chrono::seconds(15));
}

}  // namespace app_lib
