// The manager's delivery gate, initialisation, the notification commands and the recording
// notifications, over a scripted notification plugin.
#include <gtest/gtest.h>

#include "notifications/recording.hpp"
#include "notifications/scripted_plugin.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qv::notifications;
using qv::Json;
using K = NotificationType::Kind;
using P = NotificationPriority;

// The tests delete, lock and compare this file directly, so the path has to match the one
// ConsentManager reads and writes; otherwise those steps would act on a file the code under test
// does not use.
fs::path settings_file() { return qv::test::test_home() / ".local/share/Quorvantelix v2/notifications.json"; }

// Reads through a fresh ConsentManager, so the result reflects what is on disk and not what a live
// NotificationManager holds in memory. Several tests depend on the two differing. A failed load is
// recorded as a test failure and yields defaults, because ASSERT macros cannot be used in a
// function that returns a value.
NotificationSettings file_settings() {
    auto consent = ConsentManager::create();
    auto loaded = consent->load_settings();
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : NotificationSettings{};
}

// Call this before a manager is created, since the manager takes its in-memory settings from the
// file at that point. A failed ASSERT here leaves only this helper, not the calling test.
void write_settings(const NotificationSettings& s) { ASSERT_TRUE(ConsentManager::create()->save_settings(s)); }

// Opens the two outer conditions of the gate and leaves the type switches at their defaults, under
// which RecordingStarted is still off.
NotificationSettings allowing() {
    NotificationSettings s;
    s.consent_given = true;
    s.system_permission_granted = true;
    return s;
}

// Every case travels through the file: settings are saved, a manager loads them, and the scripted
// notifier shows whether the notification got through. Cases that expect nothing differ from a
// passing setup in as few settings as possible, so a failure points to one condition.
TEST(DeliveryGate, DecidesOnConsentPermissionDoNotDisturbAndType) {
    NotificationSettings all_off = allowing();
    // Positional initialisation: seven switches off, then an empty list of reminder minutes.
    // Adding or reordering fields in the preferences changes what these values mean.
    all_off.notification_preferences = {false, false, false, false, false, false, false, {}};
    NotificationSettings started_on = allowing();
    started_on.notification_preferences.show_recording_started = true;
    // Takes the settings by value, so each case edits its own copy and started_on stays unchanged
    // for the cases after it.
    auto with = [](NotificationSettings s, auto change) {
        change(s);
        return s;
    };
    struct Case {
        const char* what;
        NotificationSettings settings;
        K type;
        P priority;
        bool shown;
    } cases[] = {
        {"no consent", with(allowing(), [](auto& s) { s.consent_given = false; }), K::Test, P::Critical, false},
        {"no permission", with(allowing(), [](auto& s) { s.system_permission_granted = false; }), K::Test,
         P::Normal, false},
        {"test passes every type switch", all_off, K::Test, P::Normal, true},
        {"type switched off", all_off, K::RecordingPaused, P::Normal, false},
        {"type on by default", allowing(), K::TranscriptionComplete, P::Low, true},
        {"started off by default", allowing(), K::RecordingStarted, P::High, false},
        {"dnd holds high", with(started_on, [](auto& s) { s.manual_dnd_mode = true; }), K::RecordingStarted,
         P::High, false},
        {"dnd passes critical", with(started_on, [](auto& s) { s.manual_dnd_mode = true; }),
         K::RecordingStarted, P::Critical, true},
        {"critical still needs its type", with(allowing(), [](auto& s) { s.manual_dnd_mode = true; }),
         K::RecordingStarted, P::Critical, false},
        {"system dnd is never on", with(started_on, [](auto& s) { s.respect_do_not_disturb = true; }),
         K::RecordingStarted, P::Normal, true},
        {"system errors", allowing(), K::SystemError, P::Normal, true},
    };
    // Two cases traced: "dnd passes critical" has consent, permission and the started switch, and
    // Critical overrides the manual mode, so one notification is shown. "critical still needs its
    // type" has the same priority and mode but the default switch, which is off, so none is shown.
    for (const auto& c : cases) {
        // A new app for each case starts with an empty list of shown notifications, which lets the
        // count below be exactly 0 or 1.
        qv::test::NotificationApp t;
        write_settings(c.settings);
        // Initialising records the system permission in the file but not in the loaded settings.
        // That is why the "no permission" case is still held back after this call.
        auto manager = initialize_notification_manager(*t.app);
        ASSERT_TRUE(manager) << manager.error();
        Notification n = Notification::make("body", NotificationType::of(c.type));
        n.priority = c.priority;
        // A notification held by the gate still counts as success; only the notifier's list tells
        // held from shown.
        EXPECT_TRUE(manager->show_notification(n)) << c.what;
        EXPECT_EQ(t.notifier->shown().size(), c.shown ? 1u : 0u) << c.what;
        // Only the manual mode counts here, so the case that sets respect_do_not_disturb expects
        // false.
        EXPECT_EQ(manager->is_dnd_active(), c.settings.manual_dnd_mode) << c.what;
    }
}

TEST(DeliveryGate, PluginFailureIsReportedAndTheTestNotificationSkipsTheGate) {
    qv::test::NotificationApp t;
    NotificationSettings s;  // no consent, no permission recorded
    s.manual_dnd_mode = true;
    write_settings(s);
    // Created without initialize, so no permission is recorded. Consent, permission and
    // do-not-disturb would each stop an ordinary notification, which makes the one shown below
    // proof that the gate was bypassed.
    auto manager = NotificationManager::create(*t.app);
    ASSERT_TRUE(manager);
    ASSERT_TRUE(manager->show_test_notification());
    EXPECT_EQ(t.notifier->shown(),
              (std::vector<std::pair<std::string, std::string>>{
                  {"Quorvantelix", "This is a test notification to verify the system is working correctly"}}));
    // From here the scripted plugin refuses to show anything, and the manager puts its own prefix
    // before the plugin's text.
    t.notifier->failure = "no server";
    auto failed = manager->show_test_notification();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Failed to show notification: no server");
}

TEST(ManagerInitialisation, FirstStartRecordsPermissionInTheFileOnly) {
    qv::test::NotificationApp t;
    auto manager = NotificationManager::create(*t.app);
    ASSERT_TRUE(manager);
    EXPECT_EQ(file_settings(), NotificationSettings{});  // created from nothing: the defaults, written
    ASSERT_TRUE(manager->initialize());
    EXPECT_TRUE(file_settings().system_permission_granted);
    // The gate reads the in-memory settings, so a first start alone does not open it;
    // request_permission below updates both copies.
    EXPECT_FALSE(manager->get_settings().system_permission_granted);
    EXPECT_TRUE(manager->is_ready());

    // Once initialised, initialize touches nothing.
    fs::remove(settings_file());
    // With the file gone, any save made by this second call would bring it back, so its absence
    // shows that nothing was written.
    ASSERT_TRUE(manager->initialize());
    EXPECT_FALSE(fs::exists(settings_file()));

    ASSERT_TRUE(manager->set_consent(true));
    ASSERT_TRUE(manager->request_permission());
    EXPECT_TRUE(manager->get_settings().consent_given && manager->get_settings().system_permission_granted);
    EXPECT_TRUE(file_settings().consent_given && file_settings().system_permission_granted);
}

TEST(ManagerInitialisation, APermissionThatCannotBeSavedFailsTheCreation) {
    qv::test::NotificationApp t;
    write_settings(NotificationSettings{});
    // Replaces the whole mode with owner read, so loading still works and only the save of the
    // permission fails. This needs an unprivileged user, as root is not bound by mode bits.
    fs::permissions(settings_file(), fs::perms::owner_read);
    auto manager = initialize_notification_manager(*t.app);
    ASSERT_FALSE(manager);
    EXPECT_NE(manager.error().find("Permission denied"), std::string::npos) << manager.error();
}

TEST(NotificationCommands, AnEmptySlotRejectsAndTheAutoConsentTestFillsIt) {
    qv::test::NotificationApp t;
    // A call returns whether it succeeded and its result as JSON text, which is why the expected
    // error carries its own quotes.
    for (const char* command : {"get_notification_settings", "is_dnd_active", "get_system_dnd_status",
                                "clear_notifications", "get_notification_stats", "show_test_notification",
                                "request_notification_permission"})
        EXPECT_EQ(t.call(command), std::make_pair(false, std::string(R"("Notification manager not initialized")")))
            << command;
    // The readiness query is the exception: an empty slot is a valid answer of false, not an
    // error.
    EXPECT_EQ(t.call("is_notification_system_ready"), std::make_pair(true, std::string("false")));

    EXPECT_EQ(t.call("test_notification_with_auto_consent"), std::make_pair(true, std::string("null")));
    EXPECT_EQ(t.notifier->shown().at(0).second,
              "This is a test notification to verify the system is working correctly");
    EXPECT_EQ(t.call("is_notification_system_ready"), std::make_pair(true, std::string("true")));
    EXPECT_TRUE(file_settings().consent_given && file_settings().system_permission_granted);
    // Compared as exact text, so key order and spacing matter as well as the values.
    EXPECT_EQ(t.call("get_notification_stats").second,
              R"({"consent_given":true,"manual_dnd_active":false,"meeting_reminders_enabled":true,)"
              R"("recording_notifications_enabled":false,"system_dnd_active":false,"system_permission_granted":true})");

    // The manual initialisation keeps the manager it finds.
    const NotificationManager* before = &*t.slot->manager;
    EXPECT_EQ(t.call("initialize_notification_manager_manual"), std::make_pair(true, std::string("null")));
    EXPECT_EQ(&*t.slot->manager, before);
}

TEST(NotificationCommands, SettingsAreValidatedSavedAndReplaced) {
    qv::test::NotificationApp t;
    ASSERT_EQ(t.call("initialize_notification_manager_manual").first, true);
    Json settings = Json::parse(t.call("get_notification_settings").second);
    EXPECT_EQ(settings["notification_preferences"]["meeting_reminder_minutes"], Json::parse("[15,5]"));

    settings["notification_preferences"]["show_recording_started"] = true;
    // 1440 is the largest reminder accepted, and 1441 below is the first one refused.
    settings["notification_preferences"]["meeting_reminder_minutes"] = {15, 1440};
    EXPECT_EQ(t.call("set_notification_settings", {{"settings", settings}}), std::make_pair(true, std::string("null")));
    EXPECT_TRUE(file_settings().notification_preferences.show_recording_started);

    // Both copies are captured after the accepted update, so a refused one can be shown to leave
    // each untouched.
    const std::string file_before = qv::test::read_file(settings_file());
    const std::string memory_before = t.call("get_notification_settings").second;
    Json too_long = settings;
    too_long["notification_preferences"]["meeting_reminder_minutes"] = {15, 1441};
    // A valid change beside the invalid one: if anything were applied before validation failed,
    // the consent flag would give it away.
    too_long["consent_given"] = true;
    EXPECT_EQ(t.call("set_notification_settings", {{"settings", too_long}}),
              std::make_pair(false, std::string(R"x("Failed to update settings: Meeting reminder cannot be more than 24 hours (1440 minutes)")x")));
    EXPECT_EQ(qv::test::read_file(settings_file()), file_before);
    EXPECT_EQ(t.call("get_notification_settings").second, memory_before);

    // A settings object missing a key is refused by the dispatcher.
    Json partial = settings;
    partial.erase("notification_sound");
    auto refused = t.call("set_notification_settings", {{"settings", partial}});
    EXPECT_FALSE(refused.first);
    EXPECT_NE(refused.second.find("missing field `notification_sound`"), std::string::npos) << refused.second;
}

TEST(NotificationCommands, ManualDoNotDisturbGoesToTheFileThenToMemory) {
    qv::test::NotificationApp t;
    ASSERT_EQ(t.call("initialize_notification_manager_manual").first, true);
    fs::remove(settings_file());
    EXPECT_EQ(t.call("set_manual_dnd", {{"enabled", true}}), std::make_pair(true, std::string("null")));
    NotificationSettings expected;
    expected.manual_dnd_mode = true;
    EXPECT_EQ(file_settings(), expected);  // from the defaults, not from memory
    EXPECT_EQ(t.call("is_dnd_active").second, "true");
    // The system status is reported separately and stays false while the manual mode is on.
    EXPECT_EQ(t.call("get_system_dnd_status").second, "false");
    EXPECT_NE(t.call("get_notification_stats").second.find(R"("manual_dnd_active":true)"), std::string::npos);

    // Consent is granted so that it is no longer a reason for holding the notification sent next.
    EXPECT_EQ(t.call("set_notification_consent", {{"consent", true}}).first, true);
    EXPECT_EQ(t.call("show_notification",
                     {{"notification", Json::parse(R"({"title":"Hi","body":"B","notification_type":"Test",)"
                                                   R"("priority":"Normal","timeout":"Default","sound":true,"actions":[]})")}}),
              std::make_pair(true, std::string("null")));
    EXPECT_TRUE(t.notifier->shown().empty());  // permission not in memory, and do-not-disturb
}

// GoogleTest builds a new fixture for each test, so each begins with an empty slot and nothing
// shown.
struct RecordingNotifications : ::testing::Test {
    qv::test::NotificationApp t;
    void enable_both() {
        NotificationSettings s = allowing();
        s.notification_preferences.show_recording_started = true;
        s.notification_preferences.show_recording_stopped = true;
        write_settings(s);
    }
};

TEST_F(RecordingNotifications, StartCreatesAndStoresTheManagerWhenTheSlotIsEmpty) {
    enable_both();
    // Start and stop texts differ between the manager and the fallbacks, so the exact strings
    // below also show which route was taken.
    ASSERT_TRUE(show_recording_started_notification(*t.app, *t.slot, "Weekly sync"));
    EXPECT_TRUE(t.slot->manager.has_value());
    ASSERT_TRUE(show_recording_stopped_notification(*t.app, *t.slot));
    EXPECT_EQ(t.notifier->shown(), (std::vector<std::pair<std::string, std::string>>{
                                       {"Quorvantelix", "Recording started for meeting: Weekly sync"},
                                       {"Quorvantelix", "Recording has been stopped and saved"}}));
    EXPECT_EQ(t.call("is_notification_system_ready").second, "true");
}

TEST_F(RecordingNotifications, WithAManagerTheGateDecidesAndNoFallbackIsTried) {
    NotificationSettings on;  // both switches on, but no consent
    on.notification_preferences.show_recording_started = true;
    on.notification_preferences.show_recording_stopped = true;
    write_settings(on);
    ASSERT_TRUE(initialize_notification_manager_manual(*t.app, *t.slot));
    EXPECT_TRUE(show_recording_started_notification(*t.app, *t.slot, std::nullopt));
    EXPECT_TRUE(show_recording_stopped_notification(*t.app, *t.slot));
    // The stored switches are on, so a fallback would have shown both messages. An empty list
    // means the manager's refusal was final.
    EXPECT_TRUE(t.notifier->shown().empty());
}

TEST_F(RecordingNotifications, FallbacksWhenNoManagerCanBeMadeHonourOnlyTheStoredSwitch) {
    NotificationSettings s;  // no consent, no permission, do-not-disturb on
    s.manual_dnd_mode = true;
    s.notification_preferences.show_recording_started = true;
    s.notification_preferences.show_recording_stopped = true;
    // Must come before the file is made read-only, or this save would fail too.
    write_settings(s);
    fs::permissions(settings_file(), fs::perms::owner_read);  // the manager's creation fails
    ASSERT_TRUE(show_recording_started_notification(*t.app, *t.slot, std::nullopt));
    EXPECT_FALSE(t.slot->manager.has_value());
    ASSERT_TRUE(show_recording_stopped_notification(*t.app, *t.slot));
    EXPECT_FALSE(t.slot->manager.has_value());  // the stop never creates one
    EXPECT_EQ(t.notifier->shown(),
              (std::vector<std::pair<std::string, std::string>>{
                  {"Quorvantelix", "Recording has started. Please inform others in the meeting that you are recording."},
                  {"Quorvantelix", "Recording has stopped"}}));

    // The file is still read-only, so this start takes the fallback again, and a plugin failure
    // there is returned with the same prefix the manager uses.
    t.notifier->failure = "no server";
    auto failed = show_recording_started_notification(*t.app, *t.slot, "x");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Failed to show notification: no server");
}

TEST_F(RecordingNotifications, WithoutAFileTheDefaultsShowNothing) {
    // The stop's fallback with no file: the defaults keep it off and create nothing.
    ASSERT_TRUE(show_recording_stopped_notification(*t.app, *t.slot));
    EXPECT_FALSE(t.slot->manager.has_value());
    EXPECT_FALSE(fs::exists(settings_file()));
    // Runs after the stop checks because a start may create a manager, and with it the file, which
    // would spoil both. The default settings lack consent and have the started switch off, so
    // nothing appears.
    ASSERT_TRUE(show_recording_started_notification(*t.app, *t.slot, "Weekly sync"));
    EXPECT_TRUE(t.notifier->shown().empty());
}

}  // namespace
