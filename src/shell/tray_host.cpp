/*
 * Asks up to two sources in turn for a tray host, and the first yes ends the search. The session
 * bus comes first, through two synchronous calls: whether the watcher's name has an owner, then
 * whether a host is registered with it. In window mode on X11 the tray selection's owner is looked
 * up next, on the UI thread. A failed connection, an error reply and a timeout all count as no, so
 * callers get a plain bool.
 */
#include "shell/tray_host.hpp"

#include <gdk/gdk.h>
#include <gio/gio.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

#include <future>

#include "shell/app.hpp"
#include "util/log.hpp"

namespace qv::shell {
namespace {

constexpr const char* TARGET = "qv::shell::tray";
constexpr const char* WATCHER = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";

// Both branches hand the caller one reference to release with g_object_unref, or null after
// logging the cause. The message-bus flag makes GDBus perform the bus's Hello handshake, which a
// connection opened by address needs before other calls.
GDBusConnection* session_bus(const TrayHostProbe& probe) {
    GError* error = nullptr;
    GDBusConnection* bus = nullptr;
    if (probe.bus_address.empty()) {
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    } else {
        bus = g_dbus_connection_new_for_address_sync(
            probe.bus_address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
    }
    if (bus == nullptr) {
        qv::log::info(TARGET, "No session bus to ask for a tray: {}",
                      error ? error->message : "unknown error");
        if (error) g_error_free(error);
    }
    return bus;
}

// The reply's single value, or null (the caller unrefs it).
GVariant* call(GDBusConnection* bus, const char* name, const char* path, const char* iface,
               const char* method, GVariant* args, const char* reply_type, int limit_ms) {
    GError* error = nullptr;
    // NO_AUTO_START keeps the question from launching a service that is not running. A reply whose
    // type differs from reply_type comes back as an error, so callers can read the value without
    // checking its outer type.
    GVariant* reply =
        g_dbus_connection_call_sync(bus, name, path, iface, method, args, G_VARIANT_TYPE(reply_type),
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, limit_ms, nullptr, &error);
    if (reply == nullptr) {
        qv::log::debug(TARGET, "{}.{} was not answered: {}", iface, method, error ? error->message : "");
        if (error) g_error_free(error);
        return nullptr;
    }
    GVariant* value = g_variant_get_child_value(reply, 0);
    g_variant_unref(reply);
    return value;
}

#ifdef GDK_WINDOWING_X11
// An XEmbed tray manager owns the selection _NET_SYSTEM_TRAY_S<screen>. Runs on the UI thread.
bool xembed_tray_present() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
    // For default screen 0 the name is _NET_SYSTEM_TRAY_S0. Passing False creates a missing atom,
    // and a selection nobody has claimed has the owner None.
    Atom selection = XInternAtom(x, name.c_str(), False);
    return XGetSelectionOwner(x, selection) != None;
}
#endif

}  // namespace

bool status_notifier_host_present(const TrayHostProbe& probe) {
    GDBusConnection* bus = session_bus(probe);
    if (bus == nullptr) return false;
    // The limit covers each call separately: at 1000 ms, two slow answers can take about two
    // seconds, not counting the connection.
    const int limit_ms = static_cast<int>(probe.limit.count());
    bool present = false;
    if (GVariant* owned = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", g_variant_new("(s)", WATCHER), "(b)", limit_ms)) {
        const bool has_watcher = g_variant_get_boolean(owned);
        g_variant_unref(owned);
        if (has_watcher) {
            if (GVariant* prop =
                    call(bus, WATCHER, WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", WATCHER, "IsStatusNotifierHostRegistered"), "(v)", limit_ms)) {
                GVariant* inner = g_variant_get_variant(prop);
                // The property arrives wrapped in a variant, so its type is checked before it is
                // read as a boolean.
                present = g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner);
                g_variant_unref(inner);
                g_variant_unref(prop);
            }
        }
    }
    g_object_unref(bus);
    return present;
}

bool tray_host_present(App& app, const TrayHostProbe& probe) {
    if (status_notifier_host_present(probe)) return true;
#ifdef GDK_WINDOWING_X11
    if (app.mode() != Mode::Headless) {
        // Waiting here on the UI thread would block the very task being waited for, so that thread
        // asks directly.
        if (app.on_ui_thread()) return xembed_tray_present();
        // Shared with the task, because after a timeout this function returns while the task may
        // still run and set the value.
        auto answer = std::make_shared<std::promise<bool>>();
        auto future = answer->get_future();
        app.run_on_ui([answer] { answer->set_value(xembed_tray_present()); });
        if (future.wait_for(probe.limit) == std::future_status::ready) return future.get();
        qv::log::warn(TARGET, "The window did not answer whether an X tray is present");
    }
#else
    (void)app;
#endif
    return false;
}

}  // namespace qv::shell
