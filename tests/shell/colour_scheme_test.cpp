// The desktop's colour scheme through a fake settings portal on a private session bus: the scheme
// read at the start (an older portal's variant in a variant) and a change the portal announces.
#include "shell/colour_scheme.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace qv::shell {
namespace {

// GDBus checks incoming calls against this description before it invokes the handler, so Read
// reaches on_call with exactly two strings, as the unpacking there requires.
constexpr const char* PORTAL_XML =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method>"
    "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
    "</interface></node>";

// A portal that answers Read of the colour scheme with `scheme` and anything else with an error.
struct FakePortal {
    GDBusConnection* connection = nullptr;
    guint object = 0;
    guint32 scheme = 1;

    // Registers the object before it asks for the portal's name, so a client that finds the name
    // also finds an object that answers. The portal has a connection of its own and therefore
    // appears on the bus as a separate peer.
    explicit FakePortal(const char* address) {
        connection = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(PORTAL_XML, nullptr);
        static const GDBusInterfaceVTable vtable = {&FakePortal::on_call, nullptr, nullptr, {}};
        object = g_dbus_connection_register_object(connection, "/org/freedesktop/portal/desktop",
                                                   node->interfaces[0], &vtable, this, nullptr, nullptr);
        // The registration holds its own reference to the interface description, so the parsed
        // node can be released here.
        g_dbus_node_info_unref(node);
        // A synchronous call: the constructor goes on only after the bus has replied, so a
        // follower created afterwards does not race with the name request.
        GVariant* owned = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (owned) g_variant_unref(owned);
    }
    ~FakePortal() {
        g_dbus_connection_unregister_object(connection, object);
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
    static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        const char* ns = nullptr;
        const char* key = nullptr;
        // The & formats borrow the strings from parameters, so they must not be freed.
        g_variant_get(parameters, "(&s&s)", &ns, &key);
        if (g_strcmp0(method, "Read") != 0 || g_strcmp0(ns, "org.freedesktop.appearance") != 0 ||
            g_strcmp0(key, "color-scheme") != 0) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                                       "no");
            return;
        }
        // Read declares a variant as its result and the value is itself a variant, so the number
        // sits two layers deep. The new variants are floating and the reply takes them over, which
        // is why nothing is unreferenced.
        GVariant* value = g_variant_new_variant(g_variant_new_uint32(static_cast<FakePortal*>(self)->scheme));
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    }
    // Sends the value in a single variant, unlike Read, and leaves scheme as it is. The flush
    // pushes the signal out before the test goes on.
    void announce(guint32 value) {
        g_dbus_connection_emit_signal(
            connection, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
            "SettingChanged",
            g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(value)),
            nullptr);
        g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    }
};

// The answers the follower gave; each one ends the main loop a test waits in.
struct Answers {
    std::vector<bool> seen;
    GMainLoop* waiting = nullptr;
    void add(bool dark) {
        seen.push_back(dark);
        // Null while no wait is running, as when the test drains the context by hand.
        if (waiting) g_main_loop_quit(waiting);
    }
    // Runs the default main context until `count` answers arrived, at most five seconds.
    bool wait_for(std::size_t count) {
        const gint64 deadline = g_get_monotonic_time() + 5 * G_TIME_SPAN_SECOND;
        // One answer ends the loop run, so the count is checked again and a new loop started when
        // more are needed. The fake portal's handler is served by this same context, so waiting
        // here is also what lets it reply.
        while (seen.size() < count && g_get_monotonic_time() < deadline) {
            waiting = g_main_loop_new(nullptr, FALSE);
            // Microseconds left become milliseconds, rounded up so the timeout does not fire
            // before the deadline: 4999400 gives 4999 + 1 = 5000.
            const guint limit = g_timeout_add(
                static_cast<guint>((deadline - g_get_monotonic_time()) / 1000) + 1,
                [](gpointer l) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(l));
                    return G_SOURCE_REMOVE;
                },
                waiting);
            g_main_loop_run(waiting);
            // After an answer the timeout is still pending and points at this loop, so it has to
            // be removed before the unref below.
            if (seen.size() >= count || g_get_monotonic_time() < deadline) g_source_remove(limit);
            g_main_loop_unref(waiting);
            waiting = nullptr;
        }
        return seen.size() >= count;
    }
};

TEST(DesktopColourScheme, FollowsThePortalsSchemeAndItsChanges) {
    GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    // Also points the session bus address in the environment at this private bus, which is how the
    // follower comes to talk to the fake portal.
    g_test_dbus_up(bus);
    {
        FakePortal portal(g_test_dbus_get_bus_address(bus));
        Answers answers;
        auto scheme = DesktopColourScheme::follow([&](bool dark) { answers.add(dark); });
        ASSERT_TRUE(answers.wait_for(1)) << "the scheme was never read";
        // Scheme 1 is reported as dark and the 2 announced next as not dark.
        EXPECT_EQ(answers.seen, std::vector<bool>{true});
        portal.announce(2);
        ASSERT_TRUE(answers.wait_for(2)) << "the change never arrived";
        EXPECT_EQ(answers.seen, (std::vector<bool>{true, false}));
        scheme.reset();
        portal.announce(1);  // no longer followed: nothing runs, nothing is left dangling
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        EXPECT_EQ(answers.seen.size(), 2u);
    }
    g_test_dbus_down(bus);
    g_object_unref(bus);
}

}  // namespace
}  // namespace qv::shell
