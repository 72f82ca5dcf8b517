#include "notifications/records.hpp"

#include <fmt/format.h>

#include <array>
#include <initializer_list>
#include <utility>

namespace qv::notifications {

Notification Notification::make(std::string body, NotificationType type) {
    Notification n;
    n.title = PRODUCT_NAME;
    n.body = std::move(body);
    n.notification_type = std::move(type);
    return n;
}

std::string recording_started_body(const std::optional<std::string>& meeting_name) {
    if (meeting_name) return "Recording started for meeting: " + *meeting_name;
    return "Recording has started. Please inform others in the meeting that you are recording.";
}

Notification Notification::recording_started(const std::optional<std::string>& meeting_name) {
    Notification n = make(recording_started_body(meeting_name),
                          NotificationType::of(NotificationType::Kind::RecordingStarted));
    n.priority = NotificationPriority::High;
    n.timeout = NotificationTimeout::after(5);
    return n;
}

Json to_json(const NotificationSettings& s) {
    const NotificationPreferences& p = s.notification_preferences;
    Json prefs = Json::object();
    prefs["show_recording_started"] = p.show_recording_started;
    prefs["show_recording_stopped"] = p.show_recording_stopped;
    prefs["show_recording_paused"] = p.show_recording_paused;
    prefs["show_recording_resumed"] = p.show_recording_resumed;
    prefs["show_transcription_complete"] = p.show_transcription_complete;
    prefs["show_meeting_reminders"] = p.show_meeting_reminders;
    prefs["show_system_errors"] = p.show_system_errors;
    prefs["meeting_reminder_minutes"] = p.meeting_reminder_minutes;
    Json j = Json::object();
    j["recording_notifications"] = s.recording_notifications;
    j["time_based_reminders"] = s.time_based_reminders;
    j["meeting_reminders"] = s.meeting_reminders;
    j["respect_do_not_disturb"] = s.respect_do_not_disturb;
    j["notification_sound"] = s.notification_sound;
    j["system_permission_granted"] = s.system_permission_granted;
    j["consent_given"] = s.consent_given;
    j["manual_dnd_mode"] = s.manual_dnd_mode;
    j["notification_preferences"] = std::move(prefs);
    return j;
}

Json to_json(const NotificationStats& s) {
    Json j = Json::object();
    j["consent_given"] = s.consent_given;
    j["manual_dnd_active"] = s.manual_dnd_active;
    j["meeting_reminders_enabled"] = s.meeting_reminders_enabled;
    j["recording_notifications_enabled"] = s.recording_notifications_enabled;
    j["system_dnd_active"] = s.system_dnd_active;
    j["system_permission_granted"] = s.system_permission_granted;
    return j;
}

std::string settings_file_text(const NotificationSettings& settings) { return json::dump(to_json(settings), 2); }

expected<NotificationSettings, std::string> parse_settings(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return unexpected(std::move(parsed).error());
    return json::read_as<NotificationSettings>(*parsed);
}

}  // namespace qv::notifications

namespace qv::json {
namespace {

using namespace qv::notifications;

// An object record: arrays are refused, unknown keys ignored.
expected<RecordReader, std::string> open_object(const Json& v, std::vector<std::string> fields,
                                                const char* name) {
    if (!v.is_object()) return unexpected(invalid_type(v, name));
    return RecordReader::open(v, std::move(fields), name);
}

template <class E, std::size_t N>
expected<E, std::string> read_unit(const Json& v, const std::array<std::pair<const char*, E>, N>& names,
                                   const char* what) {
    if (!v.is_string()) return unexpected(invalid_type(v, what));
    const std::string s = v.get<std::string>();
    for (const auto& [name, value] : names)
        if (s == name) return value;
    std::string expected_list;
    for (const auto& [name, value] : names) {
        (void)value;
        expected_list += (expected_list.empty() ? "`" : ", `") + std::string(name) + "`";
    }
    return unexpected(fmt::format("unknown variant `{}`, expected one of {}", s, expected_list));
}

// A one-key object {"Variant": value}; answers the key and its value.
expected<std::pair<std::string, const Json*>, std::string> one_key(const Json& v, const char* what) {
    if (!v.is_object() || v.size() != 1) return unexpected(invalid_type(v, what));
    auto it = v.begin();
    return std::make_pair(it.key(), &it.value());
}

// Reads each named boolean field into its target; the first failure is the answer.
expected<void, std::string> read_flags(const RecordReader& r,
                                       std::initializer_list<std::pair<const char*, bool*>> flags) {
    for (auto [field, target] : flags) {
        auto value = r.get<bool>(field);
        if (!value) return unexpected(std::move(value).error());
        *target = *value;
    }
    return {};
}

#define QV_READ(var, reader, field, type)   \
    auto var = (reader).get<type>(field);    \
    if (!var) return unexpected(std::move(var).error());

}  // namespace

expected<NotificationType, std::string> Reader<NotificationType>::read(const Json& v) {
    using K = NotificationType::Kind;
    static constexpr std::array<std::pair<const char*, K>, 6> units = {{
        {"RecordingStarted", K::RecordingStarted},
        {"RecordingStopped", K::RecordingStopped},
        {"RecordingPaused", K::RecordingPaused},
        {"RecordingResumed", K::RecordingResumed},
        {"TranscriptionComplete", K::TranscriptionComplete},
        {"Test", K::Test},
    }};
    if (v.is_string()) {
        auto k = read_unit(v, units, "enum NotificationType");
        if (!k) return unexpected(std::move(k).error());
        return NotificationType::of(*k);
    }
    auto entry = one_key(v, "enum NotificationType");
    if (!entry) return unexpected(std::move(entry).error());
    const auto& [key, value] = *entry;
    if (key == "MeetingReminder") {
        auto minutes = read_as<std::uint64_t>(*value);
        if (!minutes) return unexpected(std::move(minutes).error());
        return NotificationType{K::MeetingReminder, *minutes, {}};
    }
    if (key == "SystemError") {
        auto message = read_as<std::string>(*value);
        if (!message) return unexpected(std::move(message).error());
        return NotificationType{K::SystemError, 0, std::move(*message)};
    }
    return unexpected(fmt::format("unknown variant `{}`, expected `MeetingReminder` or `SystemError`", key));
}

expected<NotificationPriority, std::string> Reader<NotificationPriority>::read(const Json& v) {
    using P = NotificationPriority;
    static constexpr std::array<std::pair<const char*, P>, 4> names = {
        {{"Low", P::Low}, {"Normal", P::Normal}, {"High", P::High}, {"Critical", P::Critical}}};
    return read_unit(v, names, "enum NotificationPriority");
}

expected<NotificationTimeout, std::string> Reader<NotificationTimeout>::read(const Json& v) {
    using K = NotificationTimeout::Kind;
    static constexpr std::array<std::pair<const char*, K>, 2> units = {{{"Never", K::Never}, {"Default", K::Default}}};
    if (v.is_string()) {
        auto k = read_unit(v, units, "enum NotificationTimeout");
        if (!k) return unexpected(std::move(k).error());
        return NotificationTimeout{*k, 0};
    }
    auto entry = one_key(v, "enum NotificationTimeout");
    if (!entry) return unexpected(std::move(entry).error());
    if (entry->first != "Seconds")
        return unexpected(fmt::format("unknown variant `{}`, expected `Seconds`", entry->first));
    auto seconds = read_as<std::uint64_t>(*entry->second);
    if (!seconds) return unexpected(std::move(seconds).error());
    return NotificationTimeout::after(*seconds);
}

expected<NotificationActionType, std::string> Reader<NotificationActionType>::read(const Json& v) {
    using A = NotificationActionType;
    static constexpr std::array<std::pair<const char*, A>, 2> names = {{{"Button", A::Button}, {"Reply", A::Reply}}};
    return read_unit(v, names, "enum NotificationActionType");
}

expected<NotificationAction, std::string> Reader<NotificationAction>::read(const Json& v) {
    auto r = open_object(v, {"id", "title", "action_type"}, "struct NotificationAction");
    if (!r) return unexpected(std::move(r).error());
    QV_READ(id, *r, "id", std::string)
    QV_READ(title, *r, "title", std::string)
    QV_READ(type, *r, "action_type", NotificationActionType)
    return NotificationAction{std::move(*id), std::move(*title), *type};
}

expected<Notification, std::string> Reader<Notification>::read(const Json& v) {
    auto r = open_object(v,
                         {"id", "title", "body", "notification_type", "priority", "timeout", "icon", "sound",
                          "actions"},
                         "struct Notification");
    if (!r) return unexpected(std::move(r).error());
    QV_READ(id, *r, "id", std::optional<std::string>)
    QV_READ(title, *r, "title", std::string)
    QV_READ(body, *r, "body", std::string)
    QV_READ(type, *r, "notification_type", NotificationType)
    QV_READ(priority, *r, "priority", NotificationPriority)
    QV_READ(timeout, *r, "timeout", NotificationTimeout)
    QV_READ(icon, *r, "icon", std::optional<std::string>)
    QV_READ(sound, *r, "sound", bool)
    QV_READ(actions, *r, "actions", std::vector<NotificationAction>)
    Notification n;
    n.id = std::move(*id);
    n.title = std::move(*title);
    n.body = std::move(*body);
    n.notification_type = std::move(*type);
    n.priority = *priority;
    n.timeout = *timeout;
    n.icon = std::move(*icon);
    n.sound = *sound;
    n.actions = std::move(*actions);
    return n;
}

expected<NotificationPreferences, std::string> Reader<NotificationPreferences>::read(const Json& v) {
    auto r = open_object(v,
                         {"show_recording_started", "show_recording_stopped", "show_recording_paused",
                          "show_recording_resumed", "show_transcription_complete", "show_meeting_reminders",
                          "show_system_errors", "meeting_reminder_minutes"},
                         "struct NotificationPreferences");
    if (!r) return unexpected(std::move(r).error());
    NotificationPreferences p;
    auto flags = read_flags(*r, {{"show_recording_started", &p.show_recording_started},
                                 {"show_recording_stopped", &p.show_recording_stopped},
                                 {"show_recording_paused", &p.show_recording_paused},
                                 {"show_recording_resumed", &p.show_recording_resumed},
                                 {"show_transcription_complete", &p.show_transcription_complete},
                                 {"show_meeting_reminders", &p.show_meeting_reminders},
                                 {"show_system_errors", &p.show_system_errors}});
    if (!flags) return unexpected(std::move(flags).error());
    QV_READ(minutes, *r, "meeting_reminder_minutes", std::vector<std::uint64_t>)
    p.meeting_reminder_minutes = std::move(*minutes);
    return p;
}

expected<NotificationSettings, std::string> Reader<NotificationSettings>::read(const Json& v) {
    auto r = open_object(v,
                         {"recording_notifications", "time_based_reminders", "meeting_reminders",
                          "respect_do_not_disturb", "notification_sound", "system_permission_granted",
                          "consent_given", "manual_dnd_mode", "notification_preferences"},
                         "struct NotificationSettings");
    if (!r) return unexpected(std::move(r).error());
    NotificationSettings s;
    auto flags = read_flags(*r, {{"recording_notifications", &s.recording_notifications},
                                 {"time_based_reminders", &s.time_based_reminders},
                                 {"meeting_reminders", &s.meeting_reminders},
                                 {"respect_do_not_disturb", &s.respect_do_not_disturb},
                                 {"notification_sound", &s.notification_sound},
                                 {"system_permission_granted", &s.system_permission_granted},
                                 {"consent_given", &s.consent_given},
                                 {"manual_dnd_mode", &s.manual_dnd_mode}});
    if (!flags) return unexpected(std::move(flags).error());
    QV_READ(prefs, *r, "notification_preferences", NotificationPreferences)
    s.notification_preferences = std::move(*prefs);
    return s;
}

#undef QV_READ

}  // namespace qv::json
