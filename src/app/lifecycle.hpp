#pragma once
// The application's answers to window events, second launches and run events, and the exit
// clean-up.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace app_lib {

struct ExitOptions {
    // How long the exit waits for the database to checkpoint and close before it goes on.
    std::chrono::milliseconds database_wait = std::chrono::seconds(5);
    // How long the exit waits for the local LLM servers to stop (each gets its grace, then a kill).
    std::chrono::milliseconds sidecar_wait = std::chrono::seconds(15);
    // How long the exit lets a running recording's transcription work off its queue once the files
    // are final; what it does not finish stays in the saved audio (a second reading transcribes it).
    std::chrono::milliseconds recording_drain = std::chrono::seconds(5);
    // How long a cancelled transcription worker and the translation lanes may take at exit.
    std::chrono::milliseconds recording_let_go = std::chrono::seconds(2);
};

// The event the main window's close request becomes while its page listens for it (registered with
// the event plugin's "listen"): the page decides, and the window is not hidden meanwhile.
inline constexpr const char* CLOSE_REQUESTED_EVENT = "quorvantelix://close-requested";

// Close of "main": hides it instead (the program lives on in its tray), or asks its page first.
void on_window_event(qv::shell::App& app, qv::shell::Window& window, qv::shell::WindowEvent& event);
// A second launch handed over its arguments: logs them and brings the main window forward.
void on_second_instance(qv::shell::App& app, const std::vector<std::string>& args, const std::string& cwd);
// Reopen focuses the main window; exit runs the clean-up to its end.
void on_run_event(qv::shell::App& app, qv::shell::RunEvent& event, const ExitOptions& options = {});

// Brings the main window to the front: unminimises, shows and focuses it and gives its page the
// focus ("window.focus()"). Each failed step is logged and the next still runs; no window logs
// "Could not find main window".
void focus_main_window(qv::shell::App& app);
// The same on a given window (null when there is none).
void focus_window(qv::shell::Window* main);

// Runs one clean-up step as a task on the run time and waits for it at most `limit`. A step that
// throws is logged; one that is still running at the limit is logged and left behind, so the exit
// always goes on. True when the step finished in time.
bool run_cleanup_step(const std::string& name, std::function<void()> step, std::chrono::milliseconds limit);

// The exit clean-up, one step after the other; each step runs whatever the others did.
void exit_cleanup(qv::shell::App& app, const ExitOptions& options = {});

}  // namespace app_lib
