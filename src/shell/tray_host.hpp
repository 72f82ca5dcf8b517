#pragma once
// Whether the desktop shows tray icons: a StatusNotifier watcher with a host on the session bus (the
// panels of most desktops), or an XEmbed tray manager on the X screen (the older trays, which the
// application indicator falls back to). Without either, a window closed to the tray is out of reach.
#include <chrono>
#include <string>

namespace qv::shell {

class App;

struct TrayHostProbe {
    // The session bus to ask; empty: the session's own (DBUS_SESSION_BUS_ADDRESS).
    std::string bus_address;
    std::chrono::milliseconds limit{1000};
};

// Asks the bus (and, in window mode on X11, the X server). False when neither answers yes.
bool tray_host_present(App& app, const TrayHostProbe& probe = {});
// The session bus half alone (for the tests, and for a headless core, which has no X connection).
bool status_notifier_host_present(const TrayHostProbe& probe = {});

}  // namespace qv::shell
