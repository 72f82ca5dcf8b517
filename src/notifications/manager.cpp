/*
 * Decides whether a notification may be shown and passes the permitted ones to the shell's
 * notification plugin. NotificationManager holds the settings in memory for these decisions, while
 * ConsentManager holds them on disk; a setter saves first and changes memory only if that worked.
 * The manager's state sits behind shared pointers with a lock for the settings and another for the
 * initialised flag. NotificationManagerSlot is where the commands find the manager: begin_startup,
 * store and end_startup are meant to run in that order, so that waiting commands wake to a filled
 * slot.
 */
#include "notifications/manager.hpp"

#include <fmt/format.h>

#include <mutex>

#include "shell/plugins.hpp"
#include "shell/user_notices.hpp"
#include "util/log.hpp"

namespace qv::notifications {
namespace {

constexpr const char* TARGET = "app_lib::notifications::manager";
constexpr const char* SYSTEM_TARGET = "app_lib::notifications::system";

// Maps a kind to its user preference. The switch has no default, so a compiler can warn when a new
// kind is not handled; a value outside the enumeration is refused by the final return. Test has no
// preference of its own and passes here, though show_notification still applies consent and
// do-not-disturb to it.
bool type_allowed(const NotificationType& type, const NotificationPreferences& p) {
    using K = NotificationType::Kind;
    switch (type.kind) {
        case K::RecordingStarted: return p.show_recording_started;
        case K::RecordingStopped: return p.show_recording_stopped;
        case K::RecordingPaused: return p.show_recording_paused;
        case K::RecordingResumed: return p.show_recording_resumed;
        case K::TranscriptionComplete: return p.show_transcription_complete;
        case K::MeetingReminder: return p.show_meeting_reminders;
        case K::SystemError: return p.show_system_errors;
        case K::Test: return true;
    }
    return false;
}

}  // namespace

// Applies no settings at all: a caller that must respect consent or do-not-disturb has to check
// them first, as NotificationManager::show_notification does.
expected<void, std::string> SystemNotificationHandler::show_notification(const Notification& notification) const {
    qv::log::info(SYSTEM_TARGET, "Attempting to show notification: {}", notification.title);
    qv::log::info(SYSTEM_TARGET, "Handing notification to the shell's notification plugin: {}", notification.title);
    // The lookup gives null when the plugin is not registered. That is turned into an ordinary
    // error, so both failures leave through the same branch below.
    auto* plugin = app_->plugin<shell::plugins::NotificationPlugin>();
    expected<void, std::string> shown = plugin ? plugin->show(notification.title, notification.body)
                                               : unexpected(std::string("the notification plugin is not registered"));
    if (!shown) {
        qv::log::error(SYSTEM_TARGET, "The notification plugin failed to show the notification: {}", shown.error());
        return unexpected("Failed to show notification: " + shown.error());
    }
    qv::log::info(SYSTEM_TARGET, "The notification plugin showed the notification: {}", notification.title);
    return {};
}

// Grants without asking anyone. Callers still save the answer, because show_notification tests the
// stored permission flag.
bool SystemNotificationHandler::request_system_permission() const {
    qv::log::info(SYSTEM_TARGET, "Requesting notification permission");
    qv::log::info(SYSTEM_TARGET, "Notification permission is granted automatically for this application");
    return true;
}

// Keeps a plain pointer to the app, which must therefore outlive the manager.
NotificationManager::NotificationManager(shell::App& app, ConsentManager consent, NotificationSettings settings)
    : app_(&app),
      system_handler_(std::make_shared<SystemNotificationHandler>(app)),
      consent_manager_(std::make_shared<ConsentManager>(std::move(consent))),
      settings_(std::make_shared<Locked<NotificationSettings>>()),
      is_initialized_(std::make_shared<Locked<bool>>()) {
    settings_->value = std::move(settings);
}

// Fails only when the ConsentManager cannot be made. Settings that cannot be loaded or saved leave
// a working manager with the defaults in memory.
expected<NotificationManager, std::string> NotificationManager::create(shell::App& app) {
    auto consent = ConsentManager::create();
    if (!consent) return unexpected(std::move(consent).error());
    auto settings = consent->get_settings_with_migration();
    // Has to follow the load above, which is what records a reset, and to precede the move of the
    // ConsentManager below. It is asked whether or not the load succeeded, since a reset without a
    // kept copy comes with an error.
    if (auto reset = consent->take_reset()) {
        const std::string kept =
            reset->copy.empty()
                ? fmt::format("No copy of it could be kept ({}), so it was left as it is.", reset->copy_error)
                : fmt::format("A copy of the damaged file was kept at {}.", reset->copy.string());
        shell::tell_user(app,
                         shell::UserNotice{
                             "Notification settings were reset",
                             fmt::format("Quorvantelix could not read {} ({}), so your notification settings "
                                         "are back to their defaults. {}",
                                         reset->file.string(), reset->why, kept)});
    }
    NotificationManager manager(app, std::move(*consent), settings ? std::move(*settings) : NotificationSettings{});
    qv::log::info(TARGET, "NotificationManager created successfully");
    return manager;
}

expected<void, std::string> NotificationManager::initialize() const {
    // Held exclusively to the end, so of several simultaneous callers one does the work and the
    // rest then find the flag set.
    std::unique_lock lock(is_initialized_->lock);
    if (is_initialized_->value) return {};
    qv::log::info(TARGET, "Initializing notification system...");
    // Missing consent does not stop initialisation; it only means that show_notification will hold
    // notifications back until the UI has obtained it.
    if (!consent_manager_->has_consent())
        qv::log::info(TARGET, "First launch detected, notification consent will be requested by UI");
    if (!consent_manager_->has_system_permission()) {
        const bool granted = system_handler_->request_system_permission();
        // Returning here leaves the flag unset, so the next call tries again.
        if (auto saved = consent_manager_->set_system_permission(granted); !saved) return saved;
        qv::log::info(TARGET, "System notification permission granted");
    }
    is_initialized_->value = true;
    qv::log::info(TARGET, "Notification system initialized successfully");
    return {};
}

// Initialises on first use, then weighs the settings. A notification that the settings hold back
// still returns success; an error means that initialisation or the plugin failed.
expected<void, std::string> NotificationManager::show_notification(const Notification& notification) const {
    bool initialized = false;
    {
        // The shared lock must end before initialize() is called, because that takes the same lock
        // exclusively and would deadlock. Another thread may initialise in between, which does no
        // harm since initialize() checks the flag again.
        std::shared_lock lock(is_initialized_->lock);
        initialized = is_initialized_->value;
    }
    if (!initialized)
        if (auto init = initialize(); !init) return init;

    bool pass = false;
    {
        std::shared_lock lock(settings_->lock);
        const NotificationSettings& s = settings_->value;
        // The manual mode is tested first, so the system is asked only when that is off and the
        // user wants its state respected.
        const bool dnd = s.manual_dnd_mode || (s.respect_do_not_disturb && system_handler_->is_system_dnd_active());
        // Critical priority gets past do-not-disturb but not past missing consent, missing
        // permission or a switched-off kind. With manual mode on and everything else allowed, a
        // Normal notification gives dnd = true and pass = false, while a Critical one passes.
        pass = s.consent_given && s.system_permission_granted &&
               (!dnd || notification.priority == NotificationPriority::Critical) &&
               type_allowed(notification.notification_type, s.notification_preferences);
    }
    // The settings lock is released by now, so a slow plugin does not hold up a change of
    // settings.
    if (!pass) {
        qv::log::info(TARGET, "Skipping notification due to settings: {}", notification.title);
        return {};
    }
    qv::log::info(TARGET, "Showing notification: {} - {}", notification.title, notification.body);
    return system_handler_->show_notification(notification);
}

expected<void, std::string> NotificationManager::show_recording_started(
    const std::optional<std::string>& meeting_name) const {
    // This early look at the preference serves the log and saves building the notification.
    // show_notification tests it again together with consent and do-not-disturb, so a preference
    // switched off in between still counts.
    bool enabled = false;
    {
        std::shared_lock lock(settings_->lock);
        enabled = settings_->value.notification_preferences.show_recording_started;
    }
    qv::log::info(TARGET, "🔔 Checking notification settings - show_recording_started: {}", enabled);
    if (!enabled) {
        qv::log::info(TARGET, "🚫 Recording started notification is disabled, skipping");
        return {};
    }
    qv::log::info(TARGET, "✅ Recording started notification is enabled, showing notification");
    return show_notification(Notification::recording_started(meeting_name));
}

expected<void, std::string> NotificationManager::show_test_notification() const {
    Notification n = Notification::make("This is a test notification to verify the system is working correctly",
                                        NotificationType::of(NotificationType::Kind::Test));
    n.timeout = NotificationTimeout::after(5);
    n.priority = NotificationPriority::Normal;
    // Goes straight to the handler and so past consent, do-not-disturb and initialisation: the
    // test shows whether the plugin works, whatever the settings say.
    return system_handler_->show_notification(n);
}

expected<void, std::string> NotificationManager::set_consent(bool consent) const {
    // Disk comes first: if the save fails, memory keeps the old value, and the manager does not
    // act on a consent that would be gone after a restart.
    if (auto saved = consent_manager_->set_consent(consent); !saved) return saved;
    std::unique_lock lock(settings_->lock);
    settings_->value.consent_given = consent;
    qv::log::info(TARGET, "User consent set to: {}", consent);
    return {};
}

expected<bool, std::string> NotificationManager::request_permission() const {
    const bool granted = system_handler_->request_system_permission();
    if (auto saved = consent_manager_->set_system_permission(granted); !saved)
        return unexpected(std::move(saved).error());
    // Updates the copy in memory as well, because show_notification reads the permission from
    // there and not from the file.
    std::unique_lock lock(settings_->lock);
    settings_->value.system_permission_granted = granted;
    return granted;
}

// Uses the same rule as show_notification, so the UI's answer agrees with what would hold back a
// notification that is not critical.
bool NotificationManager::is_dnd_active() const {
    std::shared_lock lock(settings_->lock);
    if (settings_->value.manual_dnd_mode) return true;
    return settings_->value.respect_do_not_disturb && system_handler_->is_system_dnd_active();
}

// Replaces the settings as a whole, consent, permission and manual mode included, so the caller
// must pass a complete set and not just the changed fields.
expected<void, std::string> NotificationManager::update_settings(const NotificationSettings& settings) const {
    qv::log::info(TARGET, "📝 Updating notification settings:");
    qv::log::info(TARGET, "   show_recording_started: {}", settings.notification_preferences.show_recording_started);
    qv::log::info(TARGET, "   show_recording_stopped: {}", settings.notification_preferences.show_recording_stopped);
    // Checked before anything is saved, so a rejected update leaves both file and memory alone.
    // The limit itself is allowed: for reminders of 15 and 1440 the update goes through, while 15
    // and 1441 is refused at the second value.
    for (auto minutes : settings.notification_preferences.meeting_reminder_minutes)
        if (minutes > 1440)
            return unexpected(std::string("Meeting reminder cannot be more than 24 hours (1440 minutes)"));
    if (auto saved = consent_manager_->save_settings(settings); !saved) return saved;
    qv::log::info(TARGET, "💾 Settings saved to disk");
    {
        std::unique_lock lock(settings_->lock);
        // The lock covers only the assignment; the slower disk write above was done without
        // blocking readers.
        settings_->value = settings;
    }
    qv::log::info(TARGET, "✅ Notification settings updated successfully");
    return {};
}

expected<void, std::string> NotificationManager::set_manual_dnd(bool enabled) const {
    if (auto saved = consent_manager_->set_manual_dnd_mode(enabled); !saved) return saved;
    {
        std::unique_lock lock(settings_->lock);
        settings_->value.manual_dnd_mode = enabled;
    }
    qv::log::info(TARGET, "Manual DND mode set to: {}", enabled);
    return {};
}

// Returns a copy made under the lock, so the caller can use it without holding anything.
NotificationSettings NotificationManager::get_settings() const {
    std::shared_lock lock(settings_->lock);
    return settings_->value;
}

NotificationStats NotificationManager::get_stats() const {
    std::shared_lock lock(settings_->lock);
    const NotificationSettings& s = settings_->value;
    NotificationStats stats;
    stats.consent_given = s.consent_given;
    stats.system_permission_granted = s.system_permission_granted;
    stats.manual_dnd_active = s.manual_dnd_mode;
    // The system's state as it is, regardless of respect_do_not_disturb: it can be true here while
    // is_dnd_active() is false.
    stats.system_dnd_active = system_handler_->is_system_dnd_active();
    stats.recording_notifications_enabled = s.notification_preferences.show_recording_started;
    stats.meeting_reminders_enabled = s.notification_preferences.show_meeting_reminders;
    return stats;
}

bool NotificationManager::is_ready() const {
    std::shared_lock lock(is_initialized_->lock);
    return is_initialized_->value;
}

void NotificationManager::clear_notifications() const {
    // Posted notifications are left in the system's list.
    qv::log::info(SYSTEM_TARGET, "Clearing all notifications");
}

// Must run before commands can arrive during start-up; a command that finds the flag unset does
// not wait and rejects an empty slot straight away.
void NotificationManagerSlot::begin_startup() {
    std::lock_guard lock(startup_mutex);
    startup_pending = true;
}

// Needed after a failed start-up too, or waiting commands would sit out their full limit. On
// success, store() has to come first, because a woken command looks at the slot immediately.
void NotificationManagerSlot::end_startup() {
    {
        std::lock_guard lock(startup_mutex);
        startup_pending = false;
    }
    // Notifying after the mutex is released spares the woken threads from blocking on it. No
    // wake-up is lost, since the flag changed under the mutex that waiters hold while testing it.
    startup_done.notify_all();
}

void NotificationManagerSlot::wait_for_startup(std::chrono::milliseconds limit) const {
    std::unique_lock lock(startup_mutex);
    // The predicate covers spurious wake-ups and a start-up that ended before the wait began. A
    // timeout is not told apart from an end, so callers must check the slot themselves.
    startup_done.wait_for(lock, limit, [this] { return !startup_pending; });
}

void NotificationManagerSlot::store(NotificationManager m) {
    // The local variable hides the member of the same name, hence this->lock. Taking it
    // exclusively waits for commands still using the old manager.
    std::unique_lock lock(this->lock);
    manager.reset();
    // Building in place asks only for a move constructor, not for assignment.
    manager.emplace(std::move(m));
}

expected<NotificationManager, std::string> initialize_notification_manager(shell::App& app) {
    qv::log::info(TARGET, "Initializing notification manager...");
    auto manager = NotificationManager::create(app);
    if (!manager) return manager;
    // A manager that could not be initialised is dropped here, so callers never receive one that
    // is only half set up.
    if (auto init = manager->initialize(); !init) return unexpected(std::move(init).error());
    qv::log::info(TARGET, "Notification manager initialized successfully");
    return manager;
}

expected<void, std::string> initialize_notification_manager_manual(shell::App& app, NotificationManagerSlot& slot) {
    qv::log::info(TARGET, "Manual initialization of notification manager requested");
    {
        std::shared_lock lock(slot.lock);
        if (slot.manager) return {};
    }
    // Runs without the slot's lock, since it touches the disk and may notify the user, and readers
    // should not wait for that. Two simultaneous calls can therefore both get this far; the one
    // that stores last replaces the other's manager.
    auto manager = initialize_notification_manager(app);
    if (!manager) {
        qv::log::error(TARGET, "Failed to initialize notification manager manually: {}", manager.error());
        return unexpected("Failed to initialize notification manager: " + manager.error());
    }
    {
        std::unique_lock lock(slot.lock);
        slot.manager.reset();
        slot.manager.emplace(std::move(*manager));
        qv::log::info(TARGET, "Notification manager initialized successfully via manual command");
    }
    return {};
}

}  // namespace qv::notifications
