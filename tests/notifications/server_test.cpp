// The real notification plugin (libnotify) against a fake notification server on a private
// session bus, and with no server at all.
#include <gtest/gtest.h>

#include "fakes/notification_server.hpp"
#include "notifications/commands.hpp"
#include "notifications/recording.hpp"
#include "shell/plugins.hpp"
#include "support/secret_service.hpp"

namespace {

using namespace qv::notifications;
using qv::Json;
using qv::test::ReceivedNotification;

struct RealPlugin : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(bus.ready()) << bus.error();
        auto built = qv::shell::Builder()
                         .mode(qv::shell::Mode::Headless)
                         .plugin(qv::shell::plugins::notifications())
                         .build(qv::shell::Context{});
        ASSERT_TRUE(built) << built.error();
        app = std::move(*built);
        NotificationSettings s;
        s.notification_preferences.show_recording_started = true;
        s.consent_given = s.system_permission_granted = true;
        ASSERT_TRUE(ConsentManager::create()->save_settings(s));
    }
    qv::test::PrivateSecretService bus{false};  // before the first libnotify call
    std::unique_ptr<qv::shell::App> app;
    NotificationManagerSlot slot;

    // One server per process: the notification library stays with the first server it reaches.
    void expect_body(bool markup, const std::string& body) {
        qv::test::FakeNotificationServer server(markup);
        ASSERT_EQ(server.error(), "");
        ASSERT_TRUE(show_recording_started_notification(*app, slot, "<b>Q&A</b>"));
        auto received = server.wait_for(1);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].summary, "Quorvantelix");
        EXPECT_EQ(received[0].body, body);
    }
};

TEST_F(RealPlugin, AMarkupServerGetsTheBodyEscaped) {
    expect_body(true, "Recording started for meeting: &lt;b&gt;Q&amp;A&lt;/b&gt;");
}

TEST_F(RealPlugin, APlainServerGetsTheBodyAsTyped) {
    expect_body(false, "Recording started for meeting: <b>Q&A</b>");
}

TEST_F(RealPlugin, WithoutAServerTheTestNotificationFails) {
    qv::shell::CommandTable table;
    register_commands(table);
    ASSERT_TRUE(initialize_notification_manager_manual(*app, slot));
    auto shown = slot.manager->show_test_notification();
    ASSERT_FALSE(shown);
    EXPECT_TRUE(shown.error().starts_with("Failed to show notification: ")) << shown.error();
    EXPECT_GT(shown.error().size(), std::string("Failed to show notification: ").size());
}

}  // namespace
