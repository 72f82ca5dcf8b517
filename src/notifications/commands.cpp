/*
 * Binds the UI's notification commands to the NotificationManager held in the managed slot. A
 * handler that needs an existing manager goes through with_manager, which gives a pending start-up
 * time to finish, then holds the slot's read lock while a lambda works on the manager. Two
 * handlers can instead fill an empty slot themselves, and the readiness query simply answers false
 * for one. Failures travel back as strings, prefixed where the manager's own text needs context.
 */
#include "notifications/commands.hpp"

#include <mutex>

#include "notifications/manager.hpp"
#include "util/log.hpp"

namespace qv::notifications {
namespace {

constexpr const char* TARGET = "app_lib::notifications::commands";
const std::string NOT_INITIALIZED = "Notification manager not initialized";

using Slot = std::shared_ptr<NotificationManagerSlot>;

// Runs `work` on the manager under the slot's read lock; an empty slot rejects, once the start-up
// task (when one is making the manager) has had its time.
template <class F>
auto with_manager(const Slot& slot, F&& work) -> decltype(work(std::declval<const NotificationManager&>())) {
    // Presence is read in a scope of its own so that the read lock is gone before the wait.
    // Storing a manager takes the same lock exclusively, so a reader waiting with it held would
    // keep the start-up task out of the slot until the limit ran out.
    bool present = false;
    {
        std::shared_lock lock(slot->lock);
        present = slot->manager.has_value();
    }
    // Returns at once when no start-up is pending. The wait reports no outcome, so the slot is
    // looked at afresh below: the start-up may have failed, or the limit may have passed first.
    if (!present) slot->wait_for_startup(STARTUP_MANAGER_WAIT);
    // Held until work returns, so the manager cannot be replaced while it is in use. In turn, work
    // must not take the slot's lock exclusively, and must not hand out references into the
    // manager.
    std::shared_lock lock(slot->lock);
    if (!slot->manager) return unexpected(NOT_INITIALIZED);
    return work(*slot->manager);
}

// The manager's error with the command's prefix.
template <class T>
expected<T, std::string> prefixed(expected<T, std::string> r, const char* prefix) {
    // With the prefix "Failed to set consent" and the error "disk full" the caller gets "Failed to
    // set consent: disk full"; a success passes through with its value.
    if (!r) return unexpected(std::string(prefix) + ": " + r.error());
    return r;
}

// Does not use with_manager, because an empty slot leads here to making a manager rather than to a
// wait and a rejection. Consent stays saved as given after the test.
expected<void, std::string> test_notification_with_auto_consent(shell::App& app, NotificationManagerSlot& slot) {
    qv::log::info(TARGET, "Testing notification with automatic consent");
    bool present = false;
    {
        std::shared_lock lock(slot.lock);
        present = slot.manager.has_value();
    }
    // The read lock has to be released by this point: the initialisation locks the slot
    // exclusively to store what it made.
    if (!present)
        if (auto init = initialize_notification_manager_manual(app, slot); !init)
            return unexpected("Failed to initialize manager: " + init.error());
    std::shared_lock lock(slot.lock);
    if (!slot.manager) return unexpected(std::string("Manager still not initialized"));
    const NotificationManager& manager = *slot.manager;
    // A failure to save consent or permission is only logged, since show_test_notification
    // consults neither; the command's result rests on the showing alone.
    if (auto consent = manager.set_consent(true); !consent)
        qv::log::error(TARGET, "Failed to set consent: {}", consent.error());
    if (auto permission = manager.request_permission(); !permission)
        qv::log::error(TARGET, "Failed to request permission: {}", permission.error());
    return prefixed(manager.show_test_notification(), "Failed to show test notification");
}

}  // namespace

void register_commands(shell::CommandTable& t) {
    using namespace qv::shell;
    using M = const NotificationManager&;
    // Makes a new descriptor for each registration; the name must be the one the slot is managed
    // under.
    auto slot = [] { return state<NotificationManagerSlot>("managerState"); };

    t.add(
        "get_notification_settings", Exec::Task,
        [](Slot s) -> expected<Json, std::string> {
            qv::log::info(TARGET, "Getting notification settings");
            return with_manager(s, [](M m) -> expected<Json, std::string> { return to_json(m.get_settings()); });
        },
        slot());
    // The descriptors after the handler follow the order of its parameters: the slot first, then
    // the named argument.
    t.add(
        "set_notification_settings", Exec::Task,
        [](Slot s, NotificationSettings settings) -> expected<void, std::string> {
            qv::log::info(TARGET, "Setting notification settings");
            // Capturing by reference is sound because with_manager runs the lambda before it
            // returns.
            return with_manager(s, [&](M m) { return prefixed(m.update_settings(settings), "Failed to update settings"); });
        },
        slot(), arg<NotificationSettings>("settings"));
    t.add(
        "set_manual_dnd", Exec::Task,
        [](Slot s, bool enabled) -> expected<void, std::string> {
            qv::log::info(TARGET, "Setting manual DND mode: {}", enabled);
            return with_manager(s, [&](M m) { return prefixed(m.set_manual_dnd(enabled), "Failed to set manual DND"); });
        },
        slot(), arg<bool>("enabled"));
    t.add(
        "set_notification_consent", Exec::Task,
        [](Slot s, bool consent) -> expected<void, std::string> {
            qv::log::info(TARGET, "Setting notification consent: {}", consent);
            return with_manager(s, [&](M m) { return prefixed(m.set_consent(consent), "Failed to set consent"); });
        },
        slot(), arg<bool>("consent"));
    t.add(
        "request_notification_permission", Exec::Task,
        [](Slot s) -> expected<bool, std::string> {
            qv::log::info(TARGET, "Requesting notification permission");
            return with_manager(s, [](M m) { return prefixed(m.request_permission(), "Failed to request permission"); });
        },
        slot());
    t.add(
        "show_notification", Exec::Task,
        [](Slot s, Notification notification) -> expected<void, std::string> {
            qv::log::info(TARGET, "Showing custom notification: {}", notification.title);
            return with_manager(s, [&](M m) {
                return prefixed(m.show_notification(notification), "Failed to show notification");
            });
        },
        slot(), arg<Notification>("notification"));
    t.add(
        "show_test_notification", Exec::Task,
        [](Slot s) -> expected<void, std::string> {
            qv::log::info(TARGET, "Showing test notification");
            return with_manager(s, [](M m) {
                return prefixed(m.show_test_notification(), "Failed to show test notification");
            });
        },
        slot());
    t.add(
        "test_notification_with_auto_consent", Exec::Task,
        [](App& app, Slot s) { return test_notification_with_auto_consent(app, *s); }, app_handle(), slot());
    t.add(
        "is_dnd_active", Exec::Task,
        [](Slot s) -> expected<bool, std::string> {
            return with_manager(s, [](M m) -> expected<bool, std::string> { return m.is_dnd_active(); });
        },
        slot());
    // Reports the system's state by itself, whereas is_dnd_active also counts the manual mode and
    // honours the setting that ignores the system's.
    t.add(
        "get_system_dnd_status", Exec::Task,
        [](Slot s) -> expected<bool, std::string> {
            return with_manager(
                s, [](M m) -> expected<bool, std::string> { return m.system_handler().is_system_dnd_active(); });
        },
        slot());
    t.add(
        "get_notification_stats", Exec::Task,
        [](Slot s) -> expected<Json, std::string> {
            return with_manager(s, [](M m) -> expected<Json, std::string> { return to_json(m.get_stats()); });
        },
        slot());
    t.add(
        "clear_notifications", Exec::Task,
        [](Slot s) -> expected<void, std::string> {
            qv::log::info(TARGET, "Clearing all notifications");
            return with_manager(s, [](M m) -> expected<void, std::string> {
                m.clear_notifications();
                return {};
            });
        },
        slot());
    // Bypasses with_manager so that it neither waits nor rejects: an empty slot is a plain false,
    // which lets the UI poll during start-up.
    t.add(
        "is_notification_system_ready", Exec::Task,
        [](Slot s) -> expected<bool, std::string> {
            std::shared_lock lock(s->lock);
            return s->manager && s->manager->is_ready();
        },
        slot());
    // Succeeds without doing anything when the slot is already filled.
    t.add(
        "initialize_notification_manager_manual", Exec::Task,
        [](App& app, Slot s) { return initialize_notification_manager_manual(app, *s); }, app_handle(), slot());
}

}  // namespace qv::notifications
