// Notifications in the real program, headless: the settings file written at start-up, the recording
// start and stop notifications reaching a fake notification server on a private bus, and what each
// notification names: the product, its desktop entry and an icon the server can draw.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "app/recording_program_fixture.hpp"
#include "fakes/notification_server.hpp"
#include "support/build_paths.hpp"
#include "support/headless_program.hpp"
#include "support/secret_service.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::test::Json;

fs::path settings_file() { return qv::test::test_home() / ".local/share/Quorvantelix v2/notifications.json"; }

const char* const READY = "Notification system initialized with default permissions";

class NotificationsInProgram : public qv::test::RecordingProgramFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.ready()) << bus_.error();  // the program inherits the bus address
        server_ = std::make_unique<qv::test::FakeNotificationServer>(false);
        ASSERT_EQ(server_->error(), "");
        RecordingProgramFixture::SetUp();
    }
    void record_and_stop() {
        ASSERT_EQ(program_->call("start_recording_with_devices_and_meeting",
                                 Json{{"micDeviceName", "FakeMic (input)"}, {"meetingName", "Weekly sync"}}, 300),
                  "200 null")
            << program_->log();
        ASSERT_EQ(program_->call("stop_recording",
                                 Json{{"args", {{"save_path", (qv::test::make_temp_dir("ui") / "r.wav").string()}}}},
                                 600),
                  "200 null")
            << program_->log();
    }

    // Summary and body of each notification the server has received.
    std::vector<std::pair<std::string, std::string>> shown() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& n : server_->received()) out.emplace_back(n.summary, n.body);
        return out;
    }

    qv::test::PrivateSecretService bus_{false};
    std::unique_ptr<qv::test::FakeNotificationServer> server_;
};

TEST_F(NotificationsInProgram, StartWritesTheFileAndRecordingsNotifyUntilDoNotDisturb) {
    ASSERT_TRUE(program_->program().wait_log(READY)) << program_->log();
    const std::string file = qv::test::read_file(settings_file());
    EXPECT_TRUE(file.starts_with("{\n  \"recording_notifications\": true,")) << file;
    EXPECT_TRUE(file.ends_with("  }\n}")) << file;
    auto stored = Json::parse(file);
    EXPECT_EQ(stored["consent_given"], true);
    EXPECT_EQ(stored["system_permission_granted"], true);
    EXPECT_EQ(std::prev(stored.end()).key(), "notification_preferences");

    Json settings = program_->result("get_notification_settings");
    EXPECT_EQ(settings["notification_preferences"]["meeting_reminder_minutes"].dump(), "[15,5]");
    settings["notification_preferences"]["show_recording_started"] = true;
    settings["notification_preferences"]["show_recording_stopped"] = true;
    ASSERT_EQ(program_->call("set_notification_settings", Json{{"settings", settings}}), "200 null");

    record_and_stop();
    // Each notification is posted before its command answers.
    EXPECT_EQ(shown(), (std::vector<std::pair<std::string, std::string>>{
                          {"Quorvantelix", "Recording started for meeting: Weekly sync"},
                          {"Quorvantelix", "Recording has been stopped and saved"}}));

    ASSERT_EQ(program_->call("set_manual_dnd", Json{{"enabled", true}}), "200 null");
    record_and_stop();
    EXPECT_EQ(server_->received().size(), 2u);
    EXPECT_EQ(program_->call("get_notification_stats"),
              R"(200 {"consent_given":true,"manual_dnd_active":true,"meeting_reminders_enabled":true,)"
              R"("recording_notifications_enabled":true,"system_dnd_active":false,"system_permission_granted":true})");
}

// Whether a notification server can draw `icon`: a theme icon's name found under the icon theme of
// one of `data_dirs`, or a file:// address of a PNG file.
bool resolves(const std::string& icon, const std::vector<fs::path>& data_dirs) {
    if (icon.starts_with("file://")) {
        gchar* path = g_filename_from_uri(icon.c_str(), nullptr, nullptr);
        if (path == nullptr) return false;
        const std::string content = qv::test::read_file(path);
        g_free(path);
        return content.starts_with("\x89PNG\r\n\x1a\n");
    }
    std::error_code ec;
    for (const auto& dir : data_dirs)
        for (const auto& size : fs::directory_iterator(dir / "icons" / "hicolor", ec))
            if (fs::is_regular_file(size.path() / "apps" / (icon + ".png"), ec)) return true;
    return false;
}

// The program names itself as its desktop entry does, names its desktop entry, and gives an icon the
// server can draw: its theme icon where a package installed one (here a data folder of the test's
// own), else its own icon file (the build tree has no theme icon).
TEST(NotificationsInTheProgram, NameTheProductItsDesktopEntryAndAnIconTheServerCanDraw) {
    qv::test::PrivateSecretService bus{false};
    ASSERT_TRUE(bus.ready()) << bus.error();
    const fs::path themed = qv::test::make_temp_dir("share");
    qv::test::write_file(themed / "icons/hicolor/48x48/apps/com.morvek.quorvantelix-v2.png",
                         qv::test::read_file(qv::test::in_build_text(QV_BUILD_ICON)));
    const fs::path unthemed = qv::test::make_temp_dir("share");
    for (const auto& [data_dirs, themed_icon] : {std::pair{unthemed, false}, std::pair{themed, true}}) {
        SCOPED_TRACE(themed_icon ? "a theme icon installed" : "no theme icon");
        qv::test::FakeNotificationServer server(false);
        ASSERT_EQ(server.error(), "");
        qv::test::ProgramOptions options;
        options.env = {{"XDG_DATA_DIRS", data_dirs.string()}};
        qv::test::HeadlessProgram program(options);
        ASSERT_NE(program.port(), 0) << program.log();
        ASSERT_TRUE(program.program().wait_log(READY)) << program.log();
        ASSERT_EQ(program.call("show_test_notification"), "200 null") << program.log();
        const auto received = server.wait_for(1);
        ASSERT_EQ(received.size(), 1u);
        const auto& n = received[0];
        EXPECT_EQ(n.app_name, "Quorvantelix");
        EXPECT_EQ(n.hints, (std::map<std::string, std::string>{
                               {"desktop-entry", "com.morvek.quorvantelix-v2"}, {"sender-pid", "x"}}))
            << "the hints sent";
        if (themed_icon)
            EXPECT_EQ(n.app_icon, "com.morvek.quorvantelix-v2");
        else
            EXPECT_TRUE(n.app_icon.starts_with("file:///")) << n.app_icon;
        EXPECT_TRUE(resolves(n.app_icon, {data_dirs})) << n.app_icon;
        program.terminate();
    }
}

TEST(NotificationsAtStart, ADamagedFileBecomesTheDefaultsWithConsentAndPermission) {
    qv::test::write_file(settings_file(), "{");
    qv::test::HeadlessProgram program;
    ASSERT_NE(program.port(), 0) << program.log();
    ASSERT_TRUE(program.program().wait_log(READY)) << program.log();
    auto stored = Json::parse(qv::test::read_file(settings_file()));
    Json expected = program.result("get_notification_settings");
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(stored["consent_given"], true);
    EXPECT_EQ(stored["system_permission_granted"], true);
    EXPECT_EQ(stored["notification_preferences"]["show_recording_started"], false);
}

}  // namespace
