#pragma once
// Windows, their events and the application's run events.
#include <string>

#include "util/expected.hpp"

namespace qv::shell {

class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    virtual expected<void, std::string> show() = 0;
    virtual expected<void, std::string> hide() = 0;
    virtual expected<void, std::string> unminimize() = 0;
    virtual expected<void, std::string> set_focus() = 0;
    virtual bool is_visible() const = 0;
    virtual std::string title() const = 0;
    virtual expected<void, std::string> set_title(const std::string& title) = 0;
    // Runs script in the window's page (no result).
    virtual expected<void, std::string> eval(const std::string& script) = 0;
    // Asks the window to close, as the window system's close button does: the window-event hook
    // sees CloseRequested and may keep it open.
    virtual void request_close() = 0;
};

struct WindowEvent {
    enum class Kind { CloseRequested, Destroyed, Focused, Unfocused };
    Kind kind = Kind::CloseRequested;
    // For CloseRequested: set by a handler to keep the window open.
    bool close_prevented = false;
    void prevent_close() { close_prevented = true; }
};

struct RunEvent {
    enum class Kind {
        Ready,   // the event loop runs; the setup hook has returned
        Reopen,  // the system asks to bring the application back
        Exit,    // the event loop ended; runs to completion before the process ends
    };
    Kind kind = Kind::Ready;
    int exit_code = 0;
};

}  // namespace qv::shell
