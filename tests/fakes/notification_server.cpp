/*
 * Plays the desktop notification service on the session bus and keeps what clients send to it. The
 * constructor connects, exports the object, claims the well-known name and starts a thread that
 * runs a private main loop. Calls arrive on that thread in on_call, which hands each Notify to
 * record; tests read the list through received or wait_for, with mutex_ between the threads. Setup
 * failures do not throw but leave their text in error_.
 */
#include "fakes/notification_server.hpp"

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>

namespace qv::test {
namespace {

// GDBus checks incoming calls against this description and rejects unknown methods and wrong
// argument types, so on_call can read its parameters unchecked. The argument order of Notify fixes
// the child indices used there.
constexpr const char* INTROSPECTION = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

// Runs on the loop thread. Each branch must answer the invocation exactly once, or the caller
// waits until its timeout.
void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer user_data) {
    auto* server = static_cast<FakeNotificationServer*>(user_data);
    const std::string name = method;
    if (name == "GetCapabilities") {
        GVariantBuilder caps;
        g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&caps, "s", "body");
        if (server->body_markup()) g_variant_builder_add(&caps, "s", "body-markup");
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
    } else if (name == "Notify") {
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        // "&s" borrows the text from params, so these pointers are not freed and must not outlive
        // the call. The actions (child 5) and the timeout (child 7) are not read.
        g_variant_get_child(params, 0, "&s", &app);
        g_variant_get_child(params, 1, "u", &replaces);
        g_variant_get_child(params, 2, "&s", &icon);
        g_variant_get_child(params, 3, "&s", &summary);
        g_variant_get_child(params, 4, "&s", &body);
        std::map<std::string, std::string> hints;
        GVariant* dict = g_variant_get_child_value(params, 6);
        GVariantIter iter;
        g_variant_iter_init(&iter, dict);
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
            // String hints keep their value; others are recorded by type only, so a byte hint
            // appears as "y".
            hints[key] = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
                             ? g_variant_get_string(value, nullptr)
                             : g_variant_get_type_string(value);
            // g_variant_iter_next hands out a new reference to the value on each pass, while the
            // key is only borrowed.
            g_variant_unref(value);
        }
        g_variant_unref(dict);
        // Recorded before the reply goes out, so a client that has its answer can rely on the
        // notification being in the list.
        server->record({app, summary, body, icon, std::move(hints)});
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u + replaces));
    } else if (name == "CloseNotification") {
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "qv", "1", "1.2"));
    }
}

const GDBusInterfaceVTable VTABLE = {on_call, nullptr, nullptr, {nullptr}};

}  // namespace

FakeNotificationServer::FakeNotificationServer(bool body_markup) : body_markup_(body_markup) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address) {
        // No thread is started on this path, so the destructor skips its quit step.
        error_ = "no session bus";
        return;
    }
    context_ = g_main_context_new();
    // GDBus delivers calls to the context that is the thread default at registration. Pushing the
    // private one here sends them to the server's thread rather than the test's main loop.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    // A connection of its own, not the shared session one, so the destructor can close it without
    // affecting other users in the process.
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* info = connection_ ? g_dbus_node_info_new_for_xml(INTROSPECTION, &error) : nullptr;
    if (info) {
        registration_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                                          info->interfaces[0], &VTABLE, this, nullptr, &error);
        g_dbus_node_info_unref(info);
    }
    // The name is requested only once the object is exported, so a client that sees the name finds
    // something to answer it.
    if (registration_ != 0) {
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (reply) {
            guint32 code = 0;
            g_variant_get(reply, "(u)", &code);
            g_variant_unref(reply);
            // Code 1 means this connection now owns the name. As queueing is declined, any other
            // code means another service holds it.
            if (code != 1) error_ = "the name is taken";
        }
    }
    g_main_context_pop_thread_default(context_);
    if (error) {
        error_ = error->message;
        g_error_free(error);
    }
    // The loop and thread start even after a failed setup, so shutdown takes the same course once
    // a context exists.
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
}

FakeNotificationServer::~FakeNotificationServer() {
    if (thread_.joinable()) {
        // Quit is posted to the context instead of called directly: a quit issued before the
        // thread enters g_main_loop_run would be lost, and the join would hang.
        GSource* quit = g_idle_source_new();
        g_source_set_callback(
            quit, [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_, nullptr);
        g_source_attach(quit, context_);
        g_source_unref(quit);
        thread_.join();
    }
    if (connection_) {
        // After the join no on_call can be running, so the object it points to can go.
        if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    if (loop_) g_main_loop_unref(loop_);
    if (context_) g_main_context_unref(context_);
}

void FakeNotificationServer::record(ReceivedNotification n) {
    {
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(n));
    }
    arrived_.notify_all();
}

std::vector<ReceivedNotification> FakeNotificationServer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<ReceivedNotification> FakeNotificationServer::wait_for(std::size_t count) const {
    std::unique_lock lock(mutex_);
    // The predicate also covers notifications that came before the call. After ten seconds the
    // list is returned as it is, so the caller must check its size.
    arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return received_.size() >= count; });
    return received_;
}

}  // namespace qv::test
