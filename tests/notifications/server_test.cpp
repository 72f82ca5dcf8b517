// The real notification plugin (libnotify) against a fake notification server on a private
// session bus, and with no server at all.
#include <gtest/gtest.h>

#include "fakes/notification_server.hpp"
#include "notifications/commands.hpp"
#include "notifications/recording.hpp"
#include "shell/plugins.hpp"
#include "support/secret_service.hpp"
#include "support/test_env.hpp"

namespace {

using namespace qv::notifications;
using qv::Json;
using qv::test::ReceivedNotification;

// Sends notifications through the real plugin on a private session bus and compares what a fake
// server receives, then checks separately which icon a notification names. SetUp builds a headless
// application around the plugin and saves settings that let the recording notice through;
// expect_body then starts a server with or without markup support, shows one notice and compares
// its text. The last fixture test starts no server and expects an error. The icon test needs
// neither bus nor application, just folders it lays out itself.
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
        // This notice is off by default, and so are consent and system permission below; all three
        // are turned on so that the settings do not hold the notice back.
        s.notification_preferences.show_recording_started = true;
        s.consent_given = s.system_permission_granted = true;
        ASSERT_TRUE(ConsentManager::create()->save_settings(s));
    }
    // Being declared ahead of app and slot, it is also destroyed after them, so the bus outlives
    // whatever still uses it.
    qv::test::PrivateSecretService bus{false};  // before the first libnotify call
    std::unique_ptr<qv::shell::App> app;
    NotificationManagerSlot slot;

    // One server per process: the notification library stays with the first server it reaches.
    void expect_body(bool markup, const std::string& body) {
        qv::test::FakeNotificationServer server(markup);
        ASSERT_EQ(server.error(), "");
        ASSERT_TRUE(show_recording_started_notification(*app, slot, "<b>Q&A</b>"));
        auto received = server.wait_for(1);
        // Stops here if nothing arrived, since received[0] below would read past the end.
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].summary, "Quorvantelix");
        EXPECT_EQ(received[0].body, body);
    }
};

TEST_F(RealPlugin, AMarkupServerGetsTheBodyEscaped) {
    // Each special character is escaped once: < becomes &lt; and & becomes &amp;. A second pass
    // would turn &lt; into &amp;lt; and fail here.
    expect_body(true, "Recording started for meeting: &lt;b&gt;Q&amp;A&lt;/b&gt;");
}

TEST_F(RealPlugin, APlainServerGetsTheBodyAsTyped) {
    // A server without markup shows the text literally, so escaping it would put &lt;b&gt; in
    // front of the user.
    expect_body(false, "Recording started for meeting: <b>Q&A</b>");
}

TEST_F(RealPlugin, WithoutAServerTheTestNotificationFails) {
    qv::shell::CommandTable table;
    register_commands(table);
    // Fills slot.manager, which the next line dereferences.
    ASSERT_TRUE(initialize_notification_manager_manual(*app, slot));
    auto shown = slot.manager->show_test_notification();
    ASSERT_FALSE(shown);
    EXPECT_TRUE(shown.error().starts_with("Failed to show notification: ")) << shown.error();
    // The prefix alone is not enough; some reason has to follow it.
    EXPECT_GT(shown.error().size(), std::string("Failed to show notification: ").size());
}

// The icon a notification names: the theme icon's name wherever a data folder's icon theme holds it,
// else the program's own icon file by its address, else none.
TEST(NotificationIcon, NamesTheThemeIconWhereInstalledElseTheProgramsIconFile) {
    namespace fs = std::filesystem;
    const std::string id = "com.example.app";
    const fs::path root = qv::test::make_temp_dir("icons");
    const fs::path user = root / "user", system = root / "system", bare = root / "bare", svg = root / "svg";
    const fs::path resources = root / "resources";
    qv::test::write_file(system / "icons/hicolor/48x48/apps/com.example.app.png", "png");
    qv::test::write_file(svg / "icons/hicolor/scalable/apps/com.example.app.svg", "<svg/>");
    // A theme folder that holds a different icon: finding the folder must not count as finding
    // this program's icon.
    qv::test::write_file(bare / "icons/hicolor/48x48/apps/com.example.other.png", "png");
    qv::test::write_file(resources / "icons/icon.png", "png");
    // Left empty, and used in two roles: a data folder without any theme, and in the last case a
    // resource folder without icons/icon.png.
    fs::create_directories(user);
    const std::string file_uri = "file://" + (resources / "icons/icon.png").string();
    struct Case {
        const char* what;
        std::vector<fs::path> data_dirs;
        std::optional<fs::path> resource_dir;
        std::string icon;
    };
    // In the first case the search has to pass user, which is empty, and bare, which has the wrong
    // icon, before system matches. An empty string means no icon is named.
    const std::vector<Case> cases = {
        {"installed in a later data folder", {user, bare, system}, resources, id},
        {"installed as a scalable icon", {svg}, resources, id},
        {"no theme holds it", {user, bare}, resources, file_uri},
        {"no data folder", {}, resources, file_uri},
        {"no theme icon, no resources", {bare}, std::nullopt, ""},
        {"resources without the icon", {bare}, user, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qv::shell::plugins::notification_icon(id, c.data_dirs, c.resource_dir), c.icon) << c.what;
}

}  // namespace
