/*
 * Follows the desktop's dark preference without blocking, as a chain of GIO callbacks: follow()
 * asks for a portal proxy, on_proxy subscribes to its signal and sends one Read, and on_read and
 * on_signal both report through prefers_dark. Pending steps share ownership of the Impl, so it can
 * outlive the DesktopColourScheme until the last callback has run.
 */
#include "shell/colour_scheme.hpp"

#include <gio/gio.h>

#include <cstring>

namespace qv::shell {

namespace {

constexpr const char* NAMESPACE = "org.freedesktop.appearance";
constexpr const char* KEY = "color-scheme";
constexpr int READ_LIMIT_MS = 2000;

// The value under any number of variant wrappers (older portals answer Read with a variant in a
// variant); a number other than 1 is no dark preference.
bool prefers_dark(GVariant* value) {
    // An own reference, so each turn can drop the wrapper it leaves while the caller's value stays
    // untouched. A uint32 1 inside two variants takes two turns and gives true; a bare string
    // gives false.
    GVariant* v = g_variant_ref(value);
    while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(v);
        g_variant_unref(v);
        v = inner;
    }
    const bool dark = g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(v) == 1;
    g_variant_unref(v);
    return dark;
}

}  // namespace

struct DesktopColourScheme::Impl {
    Changed changed;
    GCancellable* cancel = g_cancellable_new();
    GDBusProxy* proxy = nullptr;
    gulong signal_handler = 0;
    // A plain bool, so the owner has to be destroyed on the thread that runs the callbacks.
    bool stopped = false;  // set by the owner; callbacks that still arrive do nothing

    ~Impl() {
        if (proxy) g_object_unref(proxy);
        g_object_unref(cancel);
    }

    // Callbacks hold the Impl through a heap copy of its shared pointer, released when they end.
    static std::shared_ptr<Impl>* hold(const std::shared_ptr<Impl>& impl) {
        return new std::shared_ptr<Impl>(impl);
    }

    static void on_signal(GDBusProxy*, const char*, const char* signal, GVariant* parameters, gpointer data) {
        // Borrowed, not released as in the other callbacks: the connection owns this copy and
        // frees it when the handler is disconnected.
        auto& self = **static_cast<std::shared_ptr<Impl>*>(data);
        if (self.stopped || std::strcmp(signal, "SettingChanged") != 0) return;
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
        const char* ns = nullptr;
        const char* key = nullptr;
        GVariant* value = nullptr;
        // The & strings point into `parameters` and must not be freed, while `value` is a new
        // reference that needs the unref below.
        g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
        if (std::strcmp(ns, NAMESPACE) == 0 && std::strcmp(key, KEY) == 0) self.changed(prefers_dark(value));
        g_variant_unref(value);
    }

    static void on_read(GObject* source, GAsyncResult* result, gpointer data) {
        // Takes over the heap copy, so every return below releases it.
        std::unique_ptr<std::shared_ptr<Impl>> held(static_cast<std::shared_ptr<Impl>*>(data));
        GVariant* answer = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, nullptr);
        if (!answer) return;  // no portal, or no such setting: GTK's own theme decides
        if (!(*held)->stopped && g_variant_is_of_type(answer, G_VARIANT_TYPE("(v)"))) {
            GVariant* value = g_variant_get_child_value(answer, 0);
            (*held)->changed(prefers_dark(value));
            g_variant_unref(value);
        }
        g_variant_unref(answer);
    }

    static void on_proxy(GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Impl>> held(static_cast<std::shared_ptr<Impl>*>(data));
        GDBusProxy* proxy = g_dbus_proxy_new_for_bus_finish(result, nullptr);
        if (!proxy) return;
        Impl& self = **held;
        if (self.stopped) {
            g_object_unref(proxy);
            return;
        }
        // The Impl now owns the proxy. The handler connected below owns the Impl in turn, a cycle
        // that lasts until the destructor disconnects it.
        self.proxy = proxy;
        self.signal_handler = g_signal_connect_data(
            proxy, "g-signal", G_CALLBACK(&Impl::on_signal), hold(*held),
            [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Impl>*>(p); }, GConnectFlags(0));
        // Sent after the signal is connected, so a change made in between is reported rather than
        // missed.
        g_dbus_proxy_call(proxy, "Read", g_variant_new("(ss)", NAMESPACE, KEY), G_DBUS_CALL_FLAGS_NONE,
                          READ_LIMIT_MS, self.cancel, &Impl::on_read, hold(*held));
    }
};

DesktopColourScheme::DesktopColourScheme(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<DesktopColourScheme> DesktopColourScheme::follow(Changed changed) {
    auto impl = std::make_shared<Impl>();
    impl->changed = std::move(changed);
    g_dbus_proxy_new_for_bus(G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, nullptr,
                             "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                             "org.freedesktop.portal.Settings", impl->cancel, &Impl::on_proxy,
                             Impl::hold(impl));
    return std::unique_ptr<DesktopColourScheme>(new DesktopColourScheme(impl));
}

DesktopColourScheme::~DesktopColourScheme() {
    // Set before cancelling, because callbacks of cancelled calls still run afterwards. If
    // on_proxy has not run yet, there is nothing to disconnect and it drops the proxy itself.
    impl_->stopped = true;
    g_cancellable_cancel(impl_->cancel);
    // The signal handler holds the Impl; disconnecting it lets the proxy and the Impl go.
    if (impl_->proxy && impl_->signal_handler)
        g_signal_handler_disconnect(impl_->proxy, impl_->signal_handler);
}

}  // namespace qv::shell
