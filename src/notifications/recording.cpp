/*
 * Posts the notifications for the start and the stop of a recording, preferring the manager held
 * in the slot. A start that finds the slot empty creates a manager, stores it and then goes
 * through it, while a stop leaves the slot as it is. When no manager serves the call, the
 * preferences are read again from storage and title and body go straight to the plugin. Failures
 * come back as text for the caller.
 */
#include "notifications/recording.hpp"

#include <mutex>

#include "shell/plugins.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qv::notifications {
namespace {

constexpr const char* TARGET = "app_lib::notifications";

// The stored preferences read through a short-lived consent manager (the defaults when the file
// cannot be loaded).
expected<NotificationPreferences, std::string> stored_preferences() {
    // Failing to create the consent manager is an error, but a failed load only yields the
    // defaults. In those defaults both recording flags are false, so with an unreadable file
    // neither fallback below posts anything.
    auto consent = ConsentManager::create();
    if (!consent) return unexpected(std::move(consent).error());
    auto settings = consent->load_settings();
    return settings ? settings->notification_preferences : NotificationPreferences{};
}

// Posts title and body straight through the plugin, outside the gate.
expected<void, std::string> show_direct(shell::App& app, const std::string& body) {
    const std::string title = PRODUCT_NAME;
    qv::log::info(TARGET, "Showing notification directly through the notification plugin: {} - {}", title, body);
    auto* plugin = app.plugin<shell::plugins::NotificationPlugin>();
    // A missing plugin is turned into the same error type as a failed show, so the one check below
    // handles both.
    auto shown = plugin ? plugin->show(title, body)
                        : expected<void, std::string>(unexpected(std::string("the notification plugin is not registered")));
    if (!shown) {
        qv::log::error(TARGET, "Failed to show fallback notification: {}", shown.error());
        return unexpected("Failed to show notification: " + shown.error());
    }
    qv::log::info(TARGET, "Successfully showed fallback notification: {}", title);
    return {};
}

}  // namespace

expected<void, std::string> show_recording_started_notification(shell::App& app, NotificationManagerSlot& slot,
                                                                std::optional<std::string> meeting_name) {
    qv::log::info(TARGET, "Attempting to show recording started notification for meeting: {}",
                  qv::text::debug_opt(meeting_name));
    {
        // The shared lock covers the use of the manager as well as the test, so a concurrent
        // store() cannot replace it midway. The block has to end before the store() below, which
        // takes the same lock for writing and would deadlock against it.
        std::shared_lock lock(slot.lock);
        if (slot.manager) {
            qv::log::info(TARGET, "Notification manager found, showing recording started notification");
            return slot.manager->show_recording_started(meeting_name);
        }
    }
    qv::log::info(TARGET, "Notification manager not initialized, initializing now...");
    auto manager = initialize_notification_manager(app);
    if (manager) {
        slot.store(std::move(*manager));
        qv::log::info(TARGET, "Notification manager initialized, showing notification...");
        // The slot is locked and tested afresh because the manager now lives there; the local
        // `manager` has been moved from.
        std::shared_lock lock(slot.lock);
        if (slot.manager) return slot.manager->show_recording_started(meeting_name);
        qv::log::error(TARGET, "Manager still not available after initialization");
        return {};
    }
    qv::log::error(TARGET, "Failed to initialize notification manager: {}", manager.error());
    auto prefs = stored_preferences();
    if (!prefs) return unexpected(std::move(prefs).error());
    if (!prefs->show_recording_started) {
        qv::log::info(TARGET, "Recording started notification is disabled in settings, skipping fallback");
        return {};
    }
    return show_direct(app, recording_started_body(meeting_name));
}

expected<void, std::string> show_recording_stopped_notification(shell::App& app, NotificationManagerSlot& slot) {
    {
        std::shared_lock lock(slot.lock);
        if (slot.manager) {
            // A switched-off preference counts as success, the same answer the fallback below
            // gives for the stored flag.
            if (!slot.manager->get_settings().notification_preferences.show_recording_stopped) return {};
            Notification n = Notification::make("Recording has been stopped and saved",
                                                NotificationType::of(NotificationType::Kind::RecordingStopped));
            n.timeout = NotificationTimeout::after(3);
            return slot.manager->show_notification(n);
        }
    }
    qv::log::info(TARGET, "Notification manager not initialized for stop notification, using fallback...");
    auto prefs = stored_preferences();
    if (!prefs) return unexpected(std::move(prefs).error());
    if (!prefs->show_recording_stopped) {
        qv::log::info(TARGET, "Recording stopped notification is disabled in settings, skipping fallback");
        return {};
    }
    return show_direct(app, "Recording has stopped");
}

}  // namespace qv::notifications
