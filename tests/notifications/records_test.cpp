// The notification records' strict JSON forms and notifications.json through ConsentManager.
#include "notifications/records.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "notifications/consent_manager.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qv::notifications;
using qv::Json;

// Checks how a Notification is read from JSON text, and how NotificationSettings travel through
// ConsentManager to notifications.json and back. The record tests pass text through
// read_notification, where the strict parse and then the typed read can each refuse it. The
// settings tests share one path, settings_file(), and this text as the saved form of the defaults.
// It is compared as a whole string, so key order, the two-space indent and the absence of a final
// newline all count. Several tests write the file by hand first, to see what the manager makes of
// it.
const char* const DEFAULT_FILE = R"({
  "recording_notifications": true,
  "time_based_reminders": true,
  "meeting_reminders": true,
  "respect_do_not_disturb": true,
  "notification_sound": true,
  "system_permission_granted": false,
  "consent_given": false,
  "manual_dnd_mode": false,
  "notification_preferences": {
    "show_recording_started": false,
    "show_recording_stopped": false,
    "show_recording_paused": true,
    "show_recording_resumed": true,
    "show_transcription_complete": true,
    "show_meeting_reminders": true,
    "show_system_errors": true,
    "meeting_reminder_minutes": [
      15,
      5
    ]
  }
})";

// Must agree with the path ConsentManager::create() picks, which the first SettingsFile test
// checks. If the two drifted apart, the tests that plant a file here would be feeding one the
// manager does not read.
fs::path settings_file() { return qv::test::test_home() / ".local/share/Quorvantelix v2/notifications.json"; }

qv::expected<Notification, std::string> read_notification(const std::string& text) {
    auto parsed = qv::json::parse_strict(text);
    if (!parsed) return qv::unexpected(parsed.error());
    return qv::json::read_as<Notification>(*parsed);
}

TEST(NotificationRecord, ReadsOnlyTheStrictForms) {
    // The fields every case in the table shares. Each case appends the rest after a comma, so a
    // refused text differs from the accepted first one in a single point: a field left out, a
    // reminder value of -1 or 1.0, an unknown type, 1 for true, a repeated key, or an action
    // without its action_type. The second case shows that a null id and an unknown key do no harm.
    const std::string base = R"("title":"T","body":"B","priority":"Normal","timeout":"Default")";
    struct Case {
        std::string fields;
        bool reads;
    } cases[] = {
        {base + R"(,"notification_type":"Test","sound":true,"actions":[])", true},
        {base + R"(,"notification_type":"Test","sound":true,"actions":[],"id":null,"icon":"x","extra":1)", true},
        {base + R"(,"notification_type":"Test","actions":[])", false},             // no sound
        {base + R"(,"notification_type":"Test","sound":true)", false},             // no actions
        {base + R"(,"notification_type":{"MeetingReminder":-1},"sound":true,"actions":[])", false},
        {base + R"(,"notification_type":{"MeetingReminder":1.0},"sound":true,"actions":[])", false},
        {base + R"(,"notification_type":"Bogus","sound":true,"actions":[])", false},
        {base + R"(,"notification_type":"Test","sound":1,"actions":[])", false},
        {base + R"(,"notification_type":"Test","sound":true,"sound":true,"actions":[])", false},
        {base + R"(,"notification_type":"Test","sound":true,"actions":[{"id":"a","title":"A"}])", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_notification("{" + c.fields + "}").has_value(), c.reads) << c.fields;
    // Spelled out in full because base already holds a timeout: appending another would repeat the
    // key, and the text could be refused for that instead of for the fraction 2.5.
    auto timeout = read_notification(std::string("{") + R"("title":"T","body":"B","priority":"Normal","timeout":{"Seconds":2.5})" +
                                     R"(,"notification_type":"Test","sound":true,"actions":[]})");
    EXPECT_FALSE(timeout);
}

TEST(NotificationRecord, ReadsVariantsWithValuesAndActions) {
    auto n = read_notification(R"({"title":"T","body":"B","priority":"Critical","timeout":{"Seconds":7},)"
                               R"("notification_type":{"MeetingReminder":10},"sound":false,)"
                               R"("actions":[{"id":"a","title":"A","action_type":"Reply"}]})");
    ASSERT_TRUE(n) << n.error();
    // A type that carries a value is written as an object with one key, so {"MeetingReminder":10}
    // gives the kind and the number 10. The comparison covers the third member too, which has to
    // stay empty for this kind.
    EXPECT_EQ(n->notification_type, (NotificationType{NotificationType::Kind::MeetingReminder, 10, {}}));
    EXPECT_EQ(n->priority, NotificationPriority::Critical);
    EXPECT_EQ(n->timeout, NotificationTimeout::after(7));
    EXPECT_EQ(n->actions, (std::vector<NotificationAction>{{"a", "A", NotificationActionType::Reply}}));
    auto error = read_notification(R"({"title":"T","body":"B","priority":"Low","timeout":"Never",)"
                                   R"("notification_type":{"SystemError":"disk full"},"sound":true,"actions":[]})");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->notification_type.message, "disk full");
}

TEST(NotificationRecord, Constructors) {
    const Notification named = Notification::recording_started("Weekly sync");
    EXPECT_EQ(named.title, "Quorvantelix");
    EXPECT_EQ(named.body, "Recording started for meeting: Weekly sync");
    EXPECT_EQ(named.priority, NotificationPriority::High);
    EXPECT_EQ(named.timeout, NotificationTimeout::after(5));
    // An empty name still counts as a name, so the body ends right after the colon and space. Only
    // nullopt selects the general sentence below; testing for emptiness instead of presence would
    // break this line.
    EXPECT_EQ(Notification::recording_started(std::string()).body, "Recording started for meeting: ");
    EXPECT_EQ(Notification::recording_started(std::nullopt).body,
              "Recording has started. Please inform others in the meeting that you are recording.");
    const Notification plain = Notification::make("x", NotificationType::of(NotificationType::Kind::Test));
    EXPECT_EQ(plain.priority, NotificationPriority::Normal);
    EXPECT_EQ(plain.timeout.kind, NotificationTimeout::Kind::Default);
    EXPECT_TRUE(plain.sound);
    // One expression for three conditions: a set id, a set icon or a non-empty action list each
    // makes it true and fails the check.
    EXPECT_FALSE(plain.id || plain.icon || !plain.actions.empty());
}

TEST(SettingsFile, DefaultsWithoutAFileAndTheExactFileForm) {
    auto consent = ConsentManager::create();
    ASSERT_TRUE(consent) << consent.error();
    EXPECT_EQ(consent->settings_path(), settings_file());
    EXPECT_FALSE(fs::exists(settings_file()));  // creating it touches no file
    auto loaded = consent->load_settings();
    ASSERT_TRUE(loaded);
    // A missing file is not an error: loading succeeds and gives the defaults. A file that exists
    // but cannot be read as settings is treated differently, as a later test shows.
    EXPECT_EQ(*loaded, NotificationSettings{});

    ASSERT_TRUE(consent->save_settings(NotificationSettings{}));
    EXPECT_EQ(qv::test::read_file(settings_file()), DEFAULT_FILE);
    NotificationSettings changed;
    changed.manual_dnd_mode = true;
    // An empty list has to come back empty; reading it as "not set" would bring back the default
    // 15 and 5.
    changed.notification_preferences.meeting_reminder_minutes = {};
    ASSERT_TRUE(consent->save_settings(changed));
    EXPECT_EQ(*consent->load_settings(), changed);
}

// The user's settings are theirs alone whatever the mask, a file and folder written before included.
TEST(SettingsFile, IsTheOwnersAloneWhateverTheMask) {
    // With this mask a plain create would give a folder 0755 and a file at most 0644, so the 0700
    // and 0600 expected below cannot come from the mask. It belongs to the whole process, hence
    // the saved value put back at the end.
    const mode_t before = ::umask(022);
    // The subfolder is not made here, so the manager has to create it as well as the file.
    const fs::path folder = qv::test::make_temp_dir("notify") / "Quorvantelix v2";
    auto fresh = ConsentManager::at(folder / "notifications.json");
    ASSERT_TRUE(fresh) << fresh.error();
    ASSERT_TRUE(fresh->set_consent(true));
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder / "notifications.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ::chmod(folder.c_str(), 0755);
    ::chmod((folder / "notifications.json").c_str(), 0644);
    // Both modes were widened just above. A second manager on the same path must narrow them again
    // when it saves, not merely set them on creation.
    auto again = ConsentManager::at(folder / "notifications.json");
    ASSERT_TRUE(again) << again.error();
    ASSERT_TRUE(again->set_consent(false));
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder / "notifications.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::umask(before);
}

TEST(SettingsFile, IncompleteDuplicateOrDamagedFilesDoNotLoadAndSettersStartFromDefaults) {
    auto consent = ConsentManager::create();
    ASSERT_TRUE(consent);
    Json without_sound = Json::parse(DEFAULT_FILE);
    without_sound.erase("notification_sound");
    Json without_minutes = Json::parse(DEFAULT_FILE);
    without_minutes["notification_preferences"].erase("meeting_reminder_minutes");
    const std::string texts[] = {without_sound.dump(), without_minutes.dump(), "{",
                                 R"({"consent_given":true,"consent_given":true})", ""};
    for (const auto& text : texts) {
        // Planted anew in each round, because set_consent at the end of the round before left a
        // complete file that loads.
        qv::test::write_file(settings_file(), text);
        EXPECT_FALSE(consent->load_settings()) << text;
        // With no loadable settings the answer is no consent, even for the text that says
        // consent_given is true twice.
        EXPECT_FALSE(consent->has_consent());
        ASSERT_TRUE(consent->set_consent(true));
        // The setter cannot build on the damaged file, so the result is the defaults with one
        // field changed, and the file is whole again.
        NotificationSettings expected;
        expected.consent_given = true;
        EXPECT_EQ(*consent->load_settings(), expected) << text;
    }
}

TEST(SettingsFile, AnUnknownKeyLoadsAndIsGoneAfterMigration) {
    Json extra = Json::parse(DEFAULT_FILE);
    extra["legacy"] = 1;
    // Differs from the default false, so a migration that fell back to defaults instead of reading
    // the file would be noticed.
    extra["consent_given"] = true;
    qv::test::write_file(settings_file(), extra.dump());
    auto consent = ConsentManager::create();
    ASSERT_TRUE(consent);
    auto migrated = consent->get_settings_with_migration();
    ASSERT_TRUE(migrated);
    EXPECT_TRUE(migrated->consent_given);
    EXPECT_EQ(qv::test::read_file(settings_file()).find("legacy"), std::string::npos);
}

TEST(SettingsFile, ConcurrentSettersLeaveAFileThatLoadsWithEveryField) {
    auto consent = ConsentManager::create();
    ASSERT_TRUE(consent);
    std::vector<std::thread> threads;
    // The remainders share out the setters: 0 for seven threads, 1 for seven and 2 for six. Each
    // setter turns on a different flag that is false by default, so a save based on a stale load
    // would show as a flag gone missing.
    for (int i = 0; i < 20; ++i)
        threads.emplace_back([&, i] {
            if (i % 3 == 0) (void)consent->set_consent(true);
            else if (i % 3 == 1) (void)consent->set_system_permission(true);
            else (void)consent->set_manual_dnd_mode(true);
        });
    // The threads use consent by reference, so all of them must finish before the result is read
    // and before consent goes out of scope.
    for (auto& t : threads) t.join();
    auto loaded = consent->load_settings();
    ASSERT_TRUE(loaded) << loaded.error();
    // Each load-change-save is whole, so no setter's change is lost.
    EXPECT_TRUE(loaded->consent_given && loaded->system_permission_granted && loaded->manual_dnd_mode);
}

TEST(SettingsFile, AReadOnlyFileIsLeftAlone) {
    auto consent = ConsentManager::create();
    ASSERT_TRUE(consent);
    ASSERT_TRUE(consent->save_settings(NotificationSettings{}));
    fs::permissions(settings_file(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_FALSE(consent->set_consent(true));
    // Reading is still permitted; the call fails because migration also writes the settings back.
    EXPECT_FALSE(consent->get_settings_with_migration());
    EXPECT_EQ(qv::test::read_file(settings_file()), DEFAULT_FILE);
}

TEST(SettingsFile, NoDataFolderIsAnError) {
    // Copied into strings before the variables are removed, since the pointers getenv returns may
    // not outlive the change. Both variables must be set when the test starts: a std::string
    // cannot be built from a null pointer.
    const std::string home = getenv("HOME"), data = getenv("XDG_DATA_HOME");
    unsetenv("HOME");
    unsetenv("XDG_DATA_HOME");
    auto consent = ConsentManager::create();
    // Put back before the first ASSERT, which returns from the test when it fails and would leave
    // later tests in this process without a home.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    ASSERT_FALSE(consent);
    EXPECT_EQ(consent.error(), "Could not find config directory");
}

TEST(SettingsFile, EveryFieldSurvivesTheFileTextAndBack) {
    EXPECT_EQ(settings_file_text(NotificationSettings{}), DEFAULT_FILE);
    NotificationSettings flipped;
    flipped.recording_notifications = false;
    flipped.time_based_reminders = false;
    flipped.meeting_reminders = false;
    flipped.respect_do_not_disturb = false;
    flipped.notification_sound = false;
    flipped.system_permission_granted = true;
    flipped.consent_given = true;
    flipped.manual_dnd_mode = true;
    auto& p = flipped.notification_preferences;
    // Filled by position: two true and five false, the reverse of the defaults, then an empty
    // list. As p is a reference, this changes flipped itself. A new preference needs a value here
    // too, or its flipped state goes untested.
    p = {true, true, false, false, false, false, false, {}};
    NotificationSettings other;
    // Out of order and with a zero, so sorting the list or dropping 0 on the way would fail the
    // comparison.
    other.notification_preferences.meeting_reminder_minutes = {60, 0, 1};
    for (const auto& s : {NotificationSettings{}, flipped, other}) {
        auto back = parse_settings(settings_file_text(s));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, s) << settings_file_text(s);
    }
    // Valid JSON of the wrong shape: the refusal comes from reading the settings, not from
    // parsing, and its wording is fixed.
    auto array = parse_settings("[true]");
    ASSERT_FALSE(array);
    EXPECT_EQ(array.error(), "invalid type: sequence, expected struct NotificationSettings");
}

}  // namespace
