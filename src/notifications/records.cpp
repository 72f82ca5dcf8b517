/*
 * Builds notifications and converts settings, statistics and enum values to or from JSON. Settings
 * text is first parsed strictly and then read into the record, and a failure at either step is
 * returned as text. The readers at the end decode the enum types used by the notification records:
 * a variant without a value is a plain string, and one with a value is a one-key object. They
 * share two helpers, one matching names against a table and one unwrapping such an object.
 */
#include "notifications/records.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace qv::notifications {

// Sets title, body and type only. Priority, timeout, sound and the rest keep the member defaults
// of Notification, so changing a default there changes what this returns.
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

Json to_json(const NotificationSettings& s) { return fields::to_json(s); }

// Sorting gives consent_given, manual_dnd_active, meeting_reminders_enabled,
// recording_notifications_enabled, system_dnd_active, system_permission_granted, which differs
// from the declaration order.
Json to_json(const NotificationStats& s) { return fields::sorted_keys(fields::to_json(s)); }

std::string settings_file_text(const NotificationSettings& settings) { return json::dump(to_json(settings), 2); }

expected<NotificationSettings, std::string> parse_settings(std::string_view text) {
    // Malformed text fails here and well-formed JSON of the wrong shape fails in read_as, but the
    // caller gets a plain error string either way.
    auto parsed = json::parse_strict(text);
    if (!parsed) return unexpected(std::move(parsed).error());
    return json::read_as<NotificationSettings>(*parsed);
}

}  // namespace qv::notifications

namespace qv::json {
namespace {

using namespace qv::notifications;

// Matches a JSON string against the table exactly, case included. The error text is built from the
// same table, so it follows any new entry: "Urgent" as a priority gives "unknown variant `Urgent`,
// expected one of `Low`, `Normal`, `High`, `Critical`".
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
    // The pointer refers to the value inside `v`, so the result must not outlive `v`.
    return std::make_pair(it.key(), &it.value());
}

}  // namespace

// Six variants arrive as strings and two as one-key objects: {"MeetingReminder": 15} gives minutes
// 15 and an empty message. The forms are not interchangeable, so the bare string "MeetingReminder"
// is refused, and so is {"Test": null}.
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

// "Never" and "Default" leave the seconds at 0, which matters because == compares them too;
// {"Seconds": 5} becomes after(5).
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

}  // namespace qv::json
