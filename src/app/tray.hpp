#pragma once
// The tray icon "main-tray" and its menu, which mirrors the recording state. The menu is never
// edited: every change builds a whole new menu and installs it, and the last installation wins.
//
// - A refresh (update_tray_menu: a detached task 100 ms later; update_tray_menu_async: now, on the
//   calling thread) computes Stopped, Recording or Paused from the recording flags and whether
//   recording is offered at all (onboarding completed, or a Parakeet model on disk).
// - An intermediate state (set_tray_state) is shown at once by the menu's handlers and stays until
//   the next refresh. The stop, pause and resume tasks always end with a refresh.
// - Nothing here reports an error to a caller: failures are logged under app_lib::tray and the tray
//   keeps its last menu.
//
// The tray never records by itself: stop, pause and resume call the recording session's
// operations; a start, the settings page and the update check are handed to the main window's page
// as scripts. What the tray reaches beyond the shell comes through TrayPorts, which a test
// registers as managed state before create_tray to script the recording state and record the
// page scripts; without one the program's own operations are used.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/onboarding.hpp"
#include "shell/app.hpp"
#include "shell/tray.hpp"
#include "shell/tray_refresher.hpp"
#include "util/expected.hpp"

namespace app_lib::tray {

inline constexpr const char* LOG_TARGET = "app_lib::tray";
inline constexpr const char* TRAY_ID = "main-tray";
inline constexpr const char* TOOLTIP = "Quorvantelix";
inline constexpr const char* MAIN_WINDOW = "main";

inline constexpr const char* SETTINGS_SCRIPT = "window.location.assign('/settings')";
inline constexpr const char* CHECK_UPDATES_SCRIPT =
    "window.dispatchEvent(new CustomEvent('check-updates-from-tray'))";
inline constexpr const char* AUTO_START_SCRIPT = "sessionStorage.setItem('autoStartRecording', 'true')";
inline constexpr const char* START_PAGE_SCRIPT = "window.location.assign('/')";

// The tray's own menu state (not the per-recording state object of the audio family). A refresh
// only computes Stopped, Recording or Paused; the others last from a menu action to the next refresh.
enum class RecordingState : std::uint8_t {
    Stopped = 0,
    Starting = 1,
    Recording = 2,
    Pausing = 3,
    Paused = 4,
    Resuming = 5,
    Stopping = 6,
};

// "Stopped", "Starting", ... as the log lines show the state.
std::string_view debug_name(RecordingState state);

// What the tray reaches beyond the window shell. Every member is set by program_ports(); a test
// replaces the ones it scripts.
struct TrayPorts {
    // The recording flag (acquire load) and whether the running recording is paused.
    std::function<bool()> is_recording;
    std::function<bool()> is_recording_paused;
    // The session's own stop, pause and resume (no stop notification).
    std::function<qv::expected<void, std::string>(qv::shell::App&, const std::string& save_path)>
        stop_recording;
    std::function<qv::expected<void, std::string>(qv::shell::App&)> pause_recording;
    std::function<qv::expected<void, std::string>(qv::shell::App&)> resume_recording;
    // The can-record inputs: the onboarding record (never fails) and the Parakeet check.
    std::function<onboarding::OnboardingStatus(qv::shell::App&)> load_onboarding_status;
    std::function<qv::expected<bool, std::string>()> parakeet_has_available_models;
    // The window "main", or null.
    std::function<qv::shell::Window*(qv::shell::App&)> main_window;
    // The application data directory, where a tray stop's save path lies.
    std::function<qv::expected<std::filesystem::path, std::string>(qv::shell::App&)> app_data_dir;
    std::function<std::chrono::system_clock::time_point()> now;
    // How long update_tray_menu waits before it refreshes.
    std::chrono::milliseconds refresh_delay{100};
};

// The program's operations: the session registry's flags and operations over the registered
// SessionServices, the onboarding store file, the Parakeet engine, the shell's window and paths.
TrayPorts program_ports();

// Builds the menu for a state and the can-record flag. Touches no tray.
qv::expected<qv::shell::Menu, std::string> build_menu(qv::shell::App& app, RecordingState state,
                                                      bool can_record);

// Creates "main-tray" with the Stopped menu (recording allowed), the tooltip, the context's default
// window icon and the menu handler, then schedules one refresh. On failure nothing is scheduled.
qv::expected<void, std::string> create_tray(qv::shell::App& app);

// Schedules a refresh: returns at once; the refresh runs as a task after the refresh delay. Does
// nothing once the refreshes are stopped.
void update_tray_menu(qv::shell::App& app);
// At exit: schedules no refresh from now on and cancels those still to come; when it returns, none
// is running on the timer's thread.
void stop_tray_refreshes(qv::shell::App& app);
// The refresh itself: recomputes state and flag and installs the new menu on "main-tray".
void update_tray_menu_async(qv::shell::App& app);
// Shows an intermediate state at once, on the calling thread (recording always offered).
void set_tray_state(qv::shell::App& app, RecordingState state);

// The menu's handler: acts on the eight item ids, ignores any other.
void on_menu_event(qv::shell::App& app, const std::string& item_id);

// The tray tasks; each runs detached on the run time.
void stop_recording_handler(qv::shell::App& app);
void pause_recording_handler(qv::shell::App& app);
void resume_recording_handler(qv::shell::App& app);
void toggle_recording_handler(qv::shell::App& app);

// The file a tray stop passes: <app data>/recording-<local %Y-%m-%dT%H-%M-%S>.wav, as lossy UTF-8.
std::string tray_save_path(const std::filesystem::path& app_data_dir,
                           std::chrono::system_clock::time_point now);

// The refresher every family's services share: update_tray_menu on this application.
std::shared_ptr<qv::shell::TrayRefresher> tray_refresher(qv::shell::App& app);

}  // namespace app_lib::tray
