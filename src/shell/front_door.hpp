#pragma once
// What the App needs of a front door (window mode or headless). Internal to the shell.
#include <functional>
#include <memory>
#include <string>

#include "shell/app.hpp"
#include "shell/loopback_server.hpp"

namespace qv::shell {

class FrontDoor {
public:
    virtual ~FrontDoor() = default;
    // Opens the windows or the server. Called on the UI thread before the loop runs.
    virtual expected<void, std::string> open(App& app) = 0;
    // Runs the UI loop on the calling thread until quit().
    virtual void run_loop() = 0;
    // Ends the loop; safe from any thread.
    virtual void quit() = 0;
    // Queues `fn` on the UI thread; safe from any thread.
    virtual void post(std::function<void()> fn) = 0;
    // Sends one event to every page.
    virtual void broadcast(const std::string& event, const Json& payload) = 0;
    virtual Window* window(const std::string& label) = 0;
    virtual expected<std::unique_ptr<Tray>, std::string> make_tray(App& app, TrayConfig config) = 0;
    // Stops serving pages after the loop has ended.
    virtual void close() = 0;
    // A fresh one-use address that opens a session for another browser, as the line printed at the
    // start; empty when this door serves no browser. Safe from any thread; waits for the door to open.
    virtual std::string new_launch_address() { return {}; }
};

// The headless door; its server keeps to `limits` (tests pass short ones).
std::unique_ptr<FrontDoor> make_headless_door(LoopbackServer::Limits limits = {});
// The window door (GTK and WebKitGTK) lives in qv_shell_window, apart from the rest of the shell, so
// what needs only commands, events and the headless door links neither. A program that links
// qv_shell_window has it installed before main (window.cpp); window_door_installed() says so.
std::unique_ptr<FrontDoor> make_window_door();
using WindowDoorFactory = std::unique_ptr<FrontDoor> (*)();
void install_window_door(WindowDoorFactory factory);
bool window_door_installed();

// The page bridge script of each front door.
std::string headless_bridge_script();
// The window's bridge: `secret` marks its calls; local files are addressed on the file server at
// `file_origin` with `file_token`.
std::string window_bridge_script(const std::string& secret, const std::string& file_origin,
                                 const std::string& file_token);

// Called by front doors on the UI thread.
struct FrontDoorAccess {
    static void window_event(App& app, Window& window, WindowEvent& event);
};

// `bytes` random bytes from the kernel, in lower-case hex.
std::string random_hex(std::size_t bytes);

// A tray that keeps its menu model and shows nothing.
std::unique_ptr<Tray> make_model_tray(TrayConfig config);

}  // namespace qv::shell
