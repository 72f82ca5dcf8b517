#pragma once
// The notification records: one notification to show, the persisted settings with their per-type
// preferences, and the statistics shown to the UI, with their strict JSON forms. Each record declares
// its fields once (util/fields.hpp); its reader takes objects only (unknown keys ignored).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/expected.hpp"
#include "util/fields.hpp"
#include "util/json.hpp"

namespace qv::notifications {

inline constexpr const char* PRODUCT_NAME = "Quorvantelix";

// What a notification is about; the two variants with a value carry it.
struct NotificationType {
    enum class Kind {
        RecordingStarted,
        RecordingStopped,
        RecordingPaused,
        RecordingResumed,
        TranscriptionComplete,
        MeetingReminder,  // minutes
        SystemError,      // message
        Test,
    };
    Kind kind = Kind::Test;
    std::uint64_t minutes = 0;
    std::string message;

    static NotificationType of(Kind k) { return NotificationType{k, 0, {}}; }
    bool operator==(const NotificationType&) const = default;
};

enum class NotificationPriority { Low, Normal, High, Critical };

struct NotificationTimeout {
    enum class Kind { Never, Seconds, Default };
    Kind kind = Kind::Default;
    std::uint64_t seconds = 0;

    static NotificationTimeout after(std::uint64_t s) { return {Kind::Seconds, s}; }
    bool operator==(const NotificationTimeout&) const = default;
};

enum class NotificationActionType { Button, Reply };

struct NotificationAction {
    std::string id;
    std::string title;
    NotificationActionType action_type = NotificationActionType::Button;
    bool operator==(const NotificationAction&) const = default;

    QV_FIELDS(NotificationAction, QV_FIELD(id), QV_FIELD(title), QV_FIELD(action_type))
    static constexpr fields::ReadRules reading{"struct NotificationAction", false};
};

struct Notification {
    std::optional<std::string> id;
    std::string title;
    std::string body;
    NotificationType notification_type;
    NotificationPriority priority = NotificationPriority::Normal;
    NotificationTimeout timeout;
    std::optional<std::string> icon;
    bool sound = true;
    std::vector<NotificationAction> actions;

    // Title "Quorvantelix", priority Normal, timeout Default, sound on, no id, icon or actions.
    static Notification make(std::string body, NotificationType type);
    // "Recording started for meeting: {name}", or the reminder to tell the others when no name is
    // known; priority High, timeout 5 seconds.
    static Notification recording_started(const std::optional<std::string>& meeting_name);

    bool operator==(const Notification&) const = default;

    QV_FIELDS(Notification, QV_FIELD(id), QV_FIELD(title), QV_FIELD(body), QV_FIELD(notification_type),
              QV_FIELD(priority), QV_FIELD(timeout), QV_FIELD(icon), QV_FIELD(sound), QV_FIELD(actions))
    static constexpr fields::ReadRules reading{"struct Notification", false};
};

// The body of the recording-started notification, the same on every path.
std::string recording_started_body(const std::optional<std::string>& meeting_name);

struct NotificationPreferences {
    bool show_recording_started = false;
    bool show_recording_stopped = false;
    bool show_recording_paused = true;
    bool show_recording_resumed = true;
    bool show_transcription_complete = true;
    bool show_meeting_reminders = true;
    bool show_system_errors = true;
    std::vector<std::uint64_t> meeting_reminder_minutes = {15, 5};
    bool operator==(const NotificationPreferences&) const = default;

    QV_FIELDS(NotificationPreferences, QV_FIELD(show_recording_started), QV_FIELD(show_recording_stopped),
              QV_FIELD(show_recording_paused), QV_FIELD(show_recording_resumed),
              QV_FIELD(show_transcription_complete), QV_FIELD(show_meeting_reminders),
              QV_FIELD(show_system_errors), QV_FIELD(meeting_reminder_minutes))
    static constexpr fields::ReadRules reading{"struct NotificationPreferences", false};
};

struct NotificationSettings {
    bool recording_notifications = true;
    bool time_based_reminders = true;
    bool meeting_reminders = true;
    bool respect_do_not_disturb = true;
    bool notification_sound = true;
    bool system_permission_granted = false;
    bool consent_given = false;
    bool manual_dnd_mode = false;
    NotificationPreferences notification_preferences;
    bool operator==(const NotificationSettings&) const = default;

    QV_FIELDS(NotificationSettings, QV_FIELD(recording_notifications), QV_FIELD(time_based_reminders),
              QV_FIELD(meeting_reminders), QV_FIELD(respect_do_not_disturb), QV_FIELD(notification_sound),
              QV_FIELD(system_permission_granted), QV_FIELD(consent_given), QV_FIELD(manual_dnd_mode),
              QV_FIELD(notification_preferences))
    static constexpr fields::ReadRules reading{"struct NotificationSettings", false};
};

struct NotificationStats {
    bool consent_given = false;
    bool system_permission_granted = false;
    bool manual_dnd_active = false;
    bool system_dnd_active = false;
    bool recording_notifications_enabled = false;
    bool meeting_reminders_enabled = false;

    QV_FIELDS(NotificationStats, QV_FIELD(consent_given), QV_FIELD(system_permission_granted),
              QV_FIELD(manual_dnd_active), QV_FIELD(system_dnd_active),
              QV_FIELD(recording_notifications_enabled), QV_FIELD(meeting_reminders_enabled))
};

// The settings as a JSON object with the keys in field order.
Json to_json(const NotificationSettings& settings);
// The statistics with their keys in alphabetical order, as the UI receives them.
Json to_json(const NotificationStats& stats);
// notifications.json: two-space indentation, no final newline.
std::string settings_file_text(const NotificationSettings& settings);
// Reads notifications.json's text strictly (a key given twice is refused).
expected<NotificationSettings, std::string> parse_settings(std::string_view text);

}  // namespace qv::notifications

namespace qv::json {
template <>
struct Reader<notifications::NotificationType> {
    static expected<notifications::NotificationType, std::string> read(const Json& v);
};
template <>
struct Reader<notifications::NotificationPriority> {
    static expected<notifications::NotificationPriority, std::string> read(const Json& v);
};
template <>
struct Reader<notifications::NotificationTimeout> {
    static expected<notifications::NotificationTimeout, std::string> read(const Json& v);
};
template <>
struct Reader<notifications::NotificationActionType> {
    static expected<notifications::NotificationActionType, std::string> read(const Json& v);
};
}  // namespace qv::json
