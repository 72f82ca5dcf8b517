#pragma once
// The notification manager: the in-memory settings, the delivery gate (consent and recorded
// permission, do-not-disturb, the per-type preference) and the system handler that hands title
// and body to the shell's notification plugin. It lives in the managed slot NotificationManagerSlot.
//
// Locks, always taken in this order and never one while a later one is held: the slot, then
// `is_initialized`, then `settings`.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "notifications/consent_manager.hpp"
#include "notifications/records.hpp"
#include "shell/app.hpp"
#include "util/expected.hpp"

namespace qv::notifications {

// Reaches the system notification centre through the shell's notification plugin.
class SystemNotificationHandler {
public:
    explicit SystemNotificationHandler(shell::App& app) : app_(&app) {}
    expected<void, std::string> show_notification(const Notification& notification) const;
    // Permission is granted without asking anyone.
    bool request_system_permission() const;
    // The system's do-not-disturb state is never queried.
    bool is_system_dnd_active() const { return false; }

private:
    shell::App* app_;
};

template <class T>
struct Locked {
    mutable std::shared_mutex lock;
    T value{};
};

class NotificationManager {
public:
    // Creates the handler and the consent manager and reads the settings through
    // get_settings_with_migration (the defaults when that fails); not yet initialised.
    static expected<NotificationManager, std::string> create(shell::App& app);

    // Records permission in the file when it is not yet recorded; once per manager.
    expected<void, std::string> initialize() const;

    // The delivery gate. A notification it holds back is a success.
    expected<void, std::string> show_notification(const Notification& notification) const;
    expected<void, std::string> show_recording_started(const std::optional<std::string>& meeting_name) const;
    // Straight to the handler, outside the gate.
    expected<void, std::string> show_test_notification() const;

    expected<void, std::string> set_consent(bool consent) const;
    expected<bool, std::string> request_permission() const;
    bool is_dnd_active() const;

    // Validates, saves the file, then replaces the in-memory settings.
    expected<void, std::string> update_settings(const NotificationSettings& settings) const;
    expected<void, std::string> set_manual_dnd(bool enabled) const;
    NotificationSettings get_settings() const;
    NotificationStats get_stats() const;
    bool is_ready() const;
    void clear_notifications() const;

    const SystemNotificationHandler& system_handler() const { return *system_handler_; }
    const ConsentManager& consent_manager() const { return *consent_manager_; }

private:
    NotificationManager(shell::App& app, ConsentManager consent, NotificationSettings settings);

    shell::App* app_;
    std::shared_ptr<SystemNotificationHandler> system_handler_;
    std::shared_ptr<ConsentManager> consent_manager_;
    std::shared_ptr<Locked<NotificationSettings>> settings_;
    std::shared_ptr<Locked<bool>> is_initialized_;
};

// The managed slot: empty until the start-up task, the manual command or the recording-started
// path stores a manager.
struct NotificationManagerSlot {
    mutable std::shared_mutex lock;
    std::optional<NotificationManager> manager;

    // The start-up task is making the manager: a command that finds the slot empty meanwhile (a page
    // that asks at once, as the onboarding does) waits for it, at most `limit`, instead of rejecting.
    void begin_startup();
    void end_startup();
    void wait_for_startup(std::chrono::milliseconds limit) const;

    // Stores `manager` under the write lock, replacing whatever the slot held.
    void store(NotificationManager manager);

private:
    mutable std::mutex startup_mutex;  // guards startup_pending
    mutable std::condition_variable startup_done;
    bool startup_pending = false;
};

// How long a command waits for the start-up task's manager.
inline constexpr std::chrono::milliseconds STARTUP_MANAGER_WAIT{10'000};

// Creates and initialises a manager; the caller stores it.
expected<NotificationManager, std::string> initialize_notification_manager(shell::App& app);
// Fills an empty slot; "Failed to initialize notification manager: {}" on failure.
expected<void, std::string> initialize_notification_manager_manual(shell::App& app,
                                                                   NotificationManagerSlot& slot);

}  // namespace qv::notifications
