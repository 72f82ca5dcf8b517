/*
 * Turns the recording flags into a whole tray menu, and turns clicks on that menu into session
 * calls or page scripts. A click enters at on_menu_event; stop, pause, resume and toggle go on in
 * spawned tasks, which act and then, except after a start, finish in update_tray_menu_async.
 * Refreshes and intermediate states both end in install, which builds the menu and sets it on the
 * tray found by id. Delayed refreshes share one mutex-guarded TrayRefreshes, and create_tray has
 * to come before a refresh can find its tray. Timers, tasks and the menu callback hold plain
 * references to the application, so it must outlive them.
 */
#include "app/tray.hpp"

#include <ctime>
#include <mutex>
#include <vector>

#include "app/lifecycle.hpp"
#include "audio/engine_lifecycle_lock.hpp"
#include "audio/session/queries.hpp"
#include "audio/session/services.hpp"
#include "audio/session/stop.hpp"
#include "parakeet_engine/commands.hpp"
#include "rt/timer.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace app_lib::tray {
namespace {

using qv::shell::App;
using qv::shell::Menu;
using qv::shell::MenuItem;

// The tray's delayed refreshes still to come. Each runs on the timer's thread and hands its work to
// the application, so the exit stops them while the application is whole: none is scheduled after
// that, and those pending are cancelled (a cancel waits for one that is running). Held by the
// application's state registry; a refresh whose application has gone without an exit (one never
// run) finds it expired and does nothing.
struct TrayRefreshes {
    std::mutex mutex;  // guards stopped, pending
    bool stopped = false;
    std::vector<qv::rt::TimerHandle> pending;
};

// Registers the shared object on first use, then reads back whichever one the registry kept. Every
// caller therefore gets the same mutex and stopped flag, even if two threads arrive together; the
// candidate made for a later call is dropped. Callers dereference the result without a null test,
// relying on the registration just above the lookup.
std::shared_ptr<TrayRefreshes> refreshes(App& app) {
    app.manage_if_absent(std::make_shared<TrayRefreshes>());
    return app.try_state<TrayRefreshes>();
}

// Prefers the registered services; without them it builds a fresh set with the defaults filled in.
// That set is not registered, so each call without registration gets its own object, which lives
// as long as the returned pointer.
std::shared_ptr<qv::audio::recording_commands::SessionServices> session_services(App& app) {
    if (auto services = app.try_state<qv::audio::recording_commands::SessionServices>()) return services;
    auto services = std::make_shared<qv::audio::recording_commands::SessionServices>();
    qv::audio::recording_commands::complete_defaults(*services);
    return services;
}

// The program's ports are built once, on the first call, but the registry is asked every time, so
// registered ports win whenever they are present. The reference into a registered object stays
// valid only as long as the registry keeps that object: the local shared_ptr is gone on return.
const TrayPorts& ports(App& app) {
    static const TrayPorts PROGRAM = program_ports();
    if (auto registered = app.try_state<TrayPorts>()) return *registered;
    return PROGRAM;
}

// The debug form of an installation's outcome, as the log lines show it.
std::string outcome(const qv::expected<void, std::string>& r) {
    return r ? std::string("Ok(())") : "Err(" + qv::text::debug_str(r.error()) + ")";
}

// The paused flag is asked only while recording, so a leftover paused value cannot turn Stopped
// into Paused. For example, recording false gives Stopped whatever the other flag says, and
// recording true with paused true gives Paused.
RecordingState get_current_recording_state(App& app) {
    const TrayPorts& p = ports(app);
    const bool recording = p.is_recording();
    qv::log::info(LOG_TARGET, "Tray: get_current_recording_state - is_recording: {}", recording);
    RecordingState state = RecordingState::Stopped;
    if (!recording) {
        qv::log::info(LOG_TARGET, "Tray: Recording state is Stopped");
    } else {
        const bool paused = p.is_recording_paused();
        qv::log::info(LOG_TARGET, "Tray: is_paused: {}", paused);
        state = paused ? RecordingState::Paused : RecordingState::Recording;
        qv::log::info(LOG_TARGET, "Tray: Recording state is {}", debug_name(state));
    }
    qv::log::info(LOG_TARGET, "Tray: Current recording state: {}", debug_name(state));
    return state;
}

// A completed onboarding settles the answer as true without asking the engine. Otherwise the model
// check decides, and an error from it counts as no model, so the menu shows the download label
// rather than offering a recording.
bool check_can_record(App& app) {
    const TrayPorts& p = ports(app);
    bool can_record = true;
    if (!p.load_onboarding_status(app).completed) {
        auto available = p.parakeet_has_available_models();
        if (available) {
            can_record = *available;
        } else {
            qv::log::warn(LOG_TARGET, "Tray: Failed to check Parakeet models: {}, assuming not ready",
                          available.error());
            can_record = false;
        }
    }
    qv::log::info(LOG_TARGET, "Tray: can_record: {}", can_record);
    return can_record;
}

// Builds first and looks up the tray second; if either fails it returns before set_menu, so the
// menu on show stays. The two texts let a refresh and an intermediate state be told apart in the
// log.
void install(App& app, RecordingState state, bool can_record, const char* build_failure,
             const char* result_line) {
    auto menu = build_menu(app, state, can_record);
    if (!menu) {
        qv::log::error(LOG_TARGET, "{}", build_failure);
        return;
    }
    qv::shell::Tray* tray = app.tray(TRAY_ID);
    if (tray == nullptr) {
        qv::log::warn(LOG_TARGET, "Tray: Could not find tray with id '{}'", TRAY_ID);
        return;
    }
    qv::log::info(LOG_TARGET, "{}{}", result_line, outcome(tray->set_menu(std::move(*menu))));
}

// Runs a script in the main window's page when there is one; the outcome is not looked at.
void run_in_main_window(App& app, std::initializer_list<const char*> scripts) {
    qv::shell::Window* main = ports(app).main_window(app);
    if (main == nullptr) return;
    // Scripts run in the order given, which toggle_recording_handler needs: the auto-start flag
    // must be stored before the page is sent to its start address.
    for (const char* script : scripts) (void)main->eval(script);
}

void focus(App& app) { focus_window(ports(app).main_window(app)); }

// The messages of one stop: from the stop item or from the toggle while recording.
struct StopTexts {
    const char* success;
    const char* emit_failure;
    const char* failure;
};

// Steps 2 to 6 of a tray stop: the save path, the session's stop, the event, the refresh.
void stop_and_refresh(App& app, const StopTexts& texts) {
    const TrayPorts& p = ports(app);
    // Without a data directory there is no save path, so the session is not stopped. The refresh
    // still runs, because the menu already shows Stopping and would otherwise stay there; with the
    // recording still running it returns to the Recording or Paused items.
    auto dir = p.app_data_dir(app);
    if (!dir) {
        qv::log::error(LOG_TARGET, "Failed to get app data dir: {}", dir.error());
        update_tray_menu_async(app);
        return;
    }
    const std::string save_path = tray_save_path(*dir, p.now());
    if (auto stopped = p.stop_recording(app, save_path); stopped) {
        qv::log::info(LOG_TARGET, "{}", texts.success);
        // The recording has already stopped here, so a throwing emit is only logged. Letting the
        // exception escape would skip the refresh below.
        try {
            app.emit("recording-stop-complete", qv::shell::Json(true));
        } catch (const std::exception& e) {
            // The format text arrives through StopTexts at run time, so it is wrapped to bypass
            // fmt's compile-time check. Each such text must hold exactly one placeholder, for the
            // single argument passed.
            qv::log::error(LOG_TARGET, fmt::runtime(texts.emit_failure), e.what());
        }
    } else {
        qv::log::error(LOG_TARGET, fmt::runtime(texts.failure), stopped.error());
    }
    update_tray_menu_async(app);
}

// The task pointer is copied into the closure but the application is held by reference, so it must
// still exist when the task runs.
void detached(App& app, const char* name, void (*task)(App&)) {
    app.spawn(name, [&app, task] { task(app); });
}

class ShellTrayRefresher final : public qv::shell::TrayRefresher {
public:
    explicit ShellTrayRefresher(App& app) : app_(app) {}
    void update_tray_menu() override { tray::update_tray_menu(app_); }

private:
    App& app_;  // the application outlives the services that hold this refresher
};

}  // namespace

std::string_view debug_name(RecordingState state) {
    switch (state) {
        case RecordingState::Stopped:
            return "Stopped";
        case RecordingState::Starting:
            return "Starting";
        case RecordingState::Recording:
            return "Recording";
        case RecordingState::Pausing:
            return "Pausing";
        case RecordingState::Paused:
            return "Paused";
        case RecordingState::Resuming:
            return "Resuming";
        case RecordingState::Stopping:
            return "Stopping";
    }
    // Reached only by a value outside the enumerators. It answers as Stopping, matching the
    // default branch in build_menu.
    return "Stopping";
}

TrayPorts program_ports() {
    TrayPorts p;
    p.is_recording = [] { return qv::audio::IS_RECORDING.load(std::memory_order_acquire); };
    p.is_recording_paused = [] { return qv::audio::recording_commands::is_recording_paused(); };
    // The services are looked up inside each call, not when the ports are built, so services
    // registered later are still picked up.
    p.stop_recording = [](App& app, const std::string& save_path) {
        return qv::audio::recording_commands::stop_recording(app, *session_services(app), save_path);
    };
    p.pause_recording = [](App& app) {
        return qv::audio::recording_commands::pause_recording(app, *session_services(app));
    };
    p.resume_recording = [](App& app) {
        return qv::audio::recording_commands::resume_recording(app, *session_services(app));
    };
    p.load_onboarding_status = [](App& app) {
        return onboarding::load_onboarding_status(onboarding::shell_store_opener(app));
    };
    p.parakeet_has_available_models = []() -> qv::expected<bool, std::string> {
        auto answer = qv::parakeet_engine::parakeet_has_available_models();
        if (!answer) return qv::unexpected(answer.error());
        // An answer that is not a boolean counts as no model. The type test comes first so that
        // get<bool> is reached only for a boolean.
        return answer->is_boolean() && answer->get<bool>();
    };
    p.main_window = [](App& app) { return app.window(MAIN_WINDOW); };
    p.app_data_dir = [](App& app) { return app.path().app_data_dir(); };
    p.now = [] { return std::chrono::system_clock::now(); };
    return p;
}

qv::expected<Menu, std::string> build_menu(App&, RecordingState state, bool can_record) {
    Menu menu;
    auto& items = menu.items;
    auto label = [&items](const char* text) { items.push_back(MenuItem::item("", text, false)); };
    // The ids given here must match the strings compared in on_menu_event; a mismatched one would
    // show an entry whose click is ignored.
    auto item = [&items](const char* id, const char* text) { items.push_back(MenuItem::item(id, text)); };
    // The flag outranks the state: when it is false, one label stands in for all the recording
    // items. The six entries after this block are added in every case, so Recording gives 2 + 6 =
    // 8 entries, while Stopped or a false flag gives 1 + 6 = 7.
    if (!can_record) {
        label("\u23F3 Downloading transcription model...");
    } else {
        switch (state) {
            case RecordingState::Stopped:
                item("toggle_recording", "Start Recording");
                break;
            case RecordingState::Starting:
                label("\U0001F504 Starting Recording...");
                break;
            case RecordingState::Recording:
                item("pause_recording", "\u23F8 Pause Recording");
                item("stop_recording", "\u23F9 Stop Recording");
                break;
            // Stop stays on offer while a pause or resume is under way, so the user need not wait
            // for it to finish. Starting and Stopping offer no action.
            case RecordingState::Pausing:
                label("\u23F8 Pausing...");
                item("stop_recording", "\u23F9 Stop Recording");
                break;
            case RecordingState::Paused:
                item("resume_recording", "\u25B6 Resume Recording");
                item("stop_recording", "\u23F9 Stop Recording");
                break;
            case RecordingState::Resuming:
                label("\u25B6 Resuming...");
                item("stop_recording", "\u23F9 Stop Recording");
                break;
            case RecordingState::Stopping:
            default:
                label("\u23F9 Stopping...");
                break;
        }
    }
    items.push_back(MenuItem::separator());
    item("open_window", "Open Main Window");
    item("settings", "Settings");
    item("check_updates", "Check for Updates");
    items.push_back(MenuItem::separator());
    item("quit", "Quit");
    return menu;
}

qv::expected<void, std::string> create_tray(App& app) {
    // Starts from a fixed state instead of reading the flags, so the icon appears without waiting
    // for the onboarding or model check. The refresh scheduled at the end replaces this menu with
    // the computed one.
    auto menu = build_menu(app, RecordingState::Stopped, true);
    if (!menu) return qv::unexpected(menu.error());
    qv::shell::TrayConfig config;
    config.id = TRAY_ID;
    config.tooltip = TOOLTIP;
    config.icon = app.context().icon;
    config.menu = std::move(*menu);
    config.on_menu_event = [&app](const std::string& id) { on_menu_event(app, id); };
    if (auto made = app.create_tray(std::move(config)); !made) return qv::unexpected(made.error());
    update_tray_menu(app);
    return {};
}

// Requests are not merged: three calls within the delay give three timers and three refreshes.
// That is harmless, since each one recomputes the state when it runs.
void update_tray_menu(App& app) {
    auto state = refreshes(app);
    std::weak_ptr<TrayRefreshes> alive = state;
    // Held from the stopped test until the handle is stored. A concurrent stop_tray_refreshes thus
    // either comes first and makes this return, or comes after and finds the new handle to cancel;
    // no timer slips between.
    std::lock_guard lock(state->mutex);
    if (state->stopped) return;
    // Drops handles of timers that are no longer active, so the list does not grow with every
    // refresh over a long run.
    std::erase_if(state->pending, [](const qv::rt::TimerHandle& h) { return !h.is_active(); });
    state->pending.push_back(qv::rt::timer().after(ports(app).refresh_delay, [&app, alive] {
        // Tested before the application is touched: the registry owns the object, so an expired
        // pointer means the captured reference may dangle. The weak pointer also keeps the timer
        // from prolonging the object's life.
        if (alive.expired()) return;
        // Hands the refresh to a task, keeping the flag reads, the model check and the menu
        // installation off the timer's thread.
        app.spawn("tray refresh", [&app] { update_tray_menu_async(app); });
    }));
}

void stop_tray_refreshes(App& app) {
    auto state = refreshes(app);
    std::vector<qv::rt::TimerHandle> pending;
    {
        // Setting the flag and taking the handles form one critical section, the counterpart of
        // the one in update_tray_menu. A second call finds an empty list and cancels nothing.
        std::lock_guard lock(state->mutex);
        state->stopped = true;
        pending.swap(state->pending);
    }
    // Done after the mutex is released, because a cancel can wait for a running callback and would
    // otherwise block callers of update_tray_menu meanwhile.
    for (const auto& timer : pending) timer.cancel();
}

void update_tray_menu_async(App& app) {
    qv::log::info(LOG_TARGET, "Tray: update_tray_menu_async called");
    const RecordingState state = get_current_recording_state(app);
    const bool can_record = check_can_record(app);
    install(app, state, can_record, "Tray: Failed to build menu", "Tray: Menu update result: ");
}

// Passes true for the flag rather than checking it, so the label for the given state is shown and
// the change needs no onboarding or engine query.
void set_tray_state(App& app, RecordingState state) {
    qv::log::info(LOG_TARGET, "Tray: Setting intermediate state: {}", debug_name(state));
    install(app, state, true, "Tray: Failed to build menu for intermediate state",
            "Tray: Intermediate state menu update result: ");
}

void on_menu_event(App& app, const std::string& id) {
    if (id == "quit") {
        app.exit(0);
    } else if (id == "open_window") {
        focus(app);
    } else if (id == "settings") {
        focus(app);
        run_in_main_window(app, {SETTINGS_SCRIPT});
    } else if (id == "check_updates") {
        focus(app);
        run_in_main_window(app, {CHECK_UPDATES_SCRIPT});
    } else if (id == "stop_recording") {
        // The intermediate menu is installed before the task is spawned, here and for pause and
        // resume. The other way round, a quick task could finish its refresh first and then have
        // its result overwritten by Stopping, which would remain until another refresh.
        set_tray_state(app, RecordingState::Stopping);
        focus(app);
        detached(app, "tray stop", stop_recording_handler);
    } else if (id == "pause_recording") {
        set_tray_state(app, RecordingState::Pausing);
        detached(app, "tray pause", pause_recording_handler);
    } else if (id == "resume_recording") {
        set_tray_state(app, RecordingState::Resuming);
        detached(app, "tray resume", resume_recording_handler);
    } else if (id == "toggle_recording") {
        // No intermediate state is set here, since whether this click means start or stop is
        // decided in the task, from the recording flag.
        focus(app);
        detached(app, "tray toggle", toggle_recording_handler);
    }
}

void stop_recording_handler(App& app) {
    qv::log::info(LOG_TARGET, "Tray: Stopping recording...");
    stop_and_refresh(app, {"Tray: Recording stopped successfully",
                           "Tray: Failed to emit recording-stop-complete event: {}",
                           "Tray: Failed to stop recording: {}"});
}

void pause_recording_handler(App& app) {
    if (auto r = ports(app).pause_recording(app); r)
        qv::log::info(LOG_TARGET, "Recording paused from tray");
    else
        qv::log::error(LOG_TARGET, "Failed to pause recording from tray: {}", r.error());
    // Runs after success and failure alike, replacing the Pausing menu. If the pause failed and
    // the flags still say recording and not paused, the menu goes back to Recording.
    update_tray_menu_async(app);
}

void resume_recording_handler(App& app) {
    if (auto r = ports(app).resume_recording(app); r)
        qv::log::info(LOG_TARGET, "Recording resumed from tray");
    else
        qv::log::error(LOG_TARGET, "Failed to resume recording from tray: {}", r.error());
    update_tray_menu_async(app);
}

void toggle_recording_handler(App& app) {
    // The item is labelled as a start, but the menu can lag behind the session, for instance when
    // a recording began elsewhere. Reading the flag now makes such a click stop the running
    // recording instead of asking for a second one.
    if (ports(app).is_recording()) {
        set_tray_state(app, RecordingState::Stopping);
        qv::log::info(LOG_TARGET, "Tray toggle: Stopping recording...");
        stop_and_refresh(app, {"Tray toggle: Recording stopped successfully",
                               "Tray toggle: Failed to emit recording-stop-complete event: {}",
                               "Tray toggle: Failed to stop recording: {}"});
        return;
    }
    set_tray_state(app, RecordingState::Starting);
    qv::log::info(LOG_TARGET, "Emitting start recording event from tray");
    // No refresh: the menu shows Starting until the page's start (or anything else) schedules one.
    run_in_main_window(app, {AUTO_START_SCRIPT, START_PAGE_SCRIPT});
}

std::string tray_save_path(const std::filesystem::path& app_data_dir,
                           std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&t, &local);
    // The pattern yields 19 characters for a four-digit year, plus the terminator, so 32 bytes
    // leave room. With a resolution of one second, two stops within the same second get the same
    // path.
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &local);
    const std::filesystem::path path = app_data_dir / ("recording-" + std::string(stamp) + ".wav");
    return qv::text::lossy_utf8(path.string());
}

std::shared_ptr<qv::shell::TrayRefresher> tray_refresher(App& app) {
    return std::make_shared<ShellTrayRefresher>(app);
}

}  // namespace app_lib::tray
