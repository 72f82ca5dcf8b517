/*
 * Keeps the notification settings in a JSON file and treats that file as the only truth. Each
 * setter runs through update, which under one process-wide lock loads the file, changes a field
 * and hands the result to write_locked. When the existing file cannot be loaded, update sets its
 * bytes aside before writing defaults and records a Reset, which take_reset hands out once. Plain
 * reads take no lock, because a write replaces the file as a whole.
 */
#include "notifications/consent_manager.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "platform/paths.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/private_folder.hpp"

namespace qv::notifications {
namespace {

constexpr const char* TARGET = "app_lib::notifications::consent_manager";

// Serialises every write and load-change-save of notifications.json in this process.
std::mutex& file_lock() {
    // A function-local static is built on first use, and safely so when threads race to it. The
    // mutex is not recursive: code that holds it must call write_locked, since save_settings would
    // lock it again and hang.
    static std::mutex m;
    return m;
}

}  // namespace

expected<std::filesystem::path, std::string> settings_folder() {
    auto data = qv::platform::user_data_dir();
    if (!data) return unexpected(std::string("Could not find config directory"));
    return *data / "Quorvantelix v2";
}

expected<ConsentManager, std::string> ConsentManager::create() {
    auto folder = settings_folder();
    if (!folder) return unexpected(std::move(folder).error());
    return at(*folder / "notifications.json");
}

// The folder is made before an object exists, so a ConsentManager in hand has had its folder
// created. The constructor is private, which leaves this function as the way to make one from a
// path.
expected<ConsentManager, std::string> ConsentManager::at(std::filesystem::path settings_path) {
    if (auto made = qv::fsx::make_private_folder(settings_path.parent_path()); !made)
        return unexpected(made.error().message());
    return ConsentManager(std::move(settings_path));
}

expected<NotificationSettings, std::string> ConsentManager::load_settings() const {
    std::error_code ec;
    (void)std::filesystem::status(settings_path_, ec);
    // A missing file is the normal first-launch case and not an error; update therefore does not
    // treat it as damage.
    if (ec || !std::filesystem::exists(settings_path_, ec)) {
        qv::log::info(TARGET, "No notification settings file found, using defaults");
        return NotificationSettings{};
    }
    std::ifstream in(settings_path_, std::ios::binary);
    if (!in) return unexpected(std::string(std::strerror(errno)));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return unexpected(std::string(std::strerror(errno)));
    // An empty file arrives here as an empty string, so whether it is acceptable is left to the
    // parser.
    auto settings = parse_settings(text.str());
    if (!settings) return unexpected(std::move(settings).error());
    qv::log::info(TARGET, "Loaded notification settings from disk");
    return settings;
}

// The caller must hold file_lock().
expected<void, std::string> ConsentManager::write_locked(const NotificationSettings& settings) const {
    // The file is replaced, never rewritten in place; a file the user made read-only stays as it is.
    struct stat st {};
    // Replacing a file needs write permission on its folder, not on the file, so a read-only file
    // has to be refused explicitly. Mode 0444 has none of the three write bits and is refused;
    // 0644 keeps the owner's bit and passes. A file that does not exist fails stat and is created.
    if (::stat(settings_path_.c_str(), &st) == 0 && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        return unexpected(std::string("Permission denied (os error 13)"));
    auto written =
        qv::fsx::atomic_write(settings_path_, settings_file_text(settings), qv::fsx::PRIVATE_FILE_MODE);
    if (!written) return written;
    qv::log::info(TARGET, "Saved notification settings to disk");
    return {};
}

expected<void, std::string> ConsentManager::save_settings(const NotificationSettings& settings) const {
    std::lock_guard lock(file_lock());
    return write_locked(settings);
}

template <class F>
expected<void, std::string> ConsentManager::update(F&& change) const {
    // Held from load to save: otherwise two setters could load the same state, and the later save
    // would undo the earlier one's field. The change callback runs under this lock and must not
    // call back into a method that takes it.
    std::lock_guard lock(file_lock());
    auto loaded = load_settings();
    if (!loaded) {
        // The defaults are about to replace what the file held: its bytes are kept first, and
        // without a copy the file is left alone.
        std::error_code ec;
        // If the file has vanished since the failed load there is nothing to preserve, and the
        // defaults are written without recording a reset.
        if (std::filesystem::exists(settings_path_, ec)) {
            // The reset is recorded in both outcomes, so the user can be told even when no copy
            // was kept; an empty copy path marks that case.
            auto copy = qv::fsx::keep_damaged_copy(settings_path_);
            *reset_ = Reset{settings_path_, loaded.error(), copy ? *copy : std::filesystem::path(),
                            copy ? std::string() : copy.error()};
            if (!copy) {
                qv::log::warn(
                    TARGET,
                    "Notification settings {:?} cannot be read ({}) and no copy could be kept ({}); "
                    "the file is left as it is",
                    settings_path_.string(), loaded.error(), copy.error());
                return unexpected("Failed to read notification settings: " + loaded.error());
            }
            qv::log::warn(
                TARGET,
                "Notification settings {:?} cannot be read ({}); they were reset to the defaults; a copy "
                "was kept at {:?}",
                settings_path_.string(), loaded.error(), copy->string());
        }
    }
    NotificationSettings settings = loaded ? std::move(*loaded) : NotificationSettings{};
    change(settings);
    return write_locked(settings);
}

std::optional<ConsentManager::Reset> ConsentManager::take_reset() const {
    std::lock_guard lock(file_lock());
    // Moving from an optional leaves it engaged with a moved-from value, so it must be cleared
    // explicitly or the next call would return a hollow Reset.
    std::optional<Reset> out = std::move(*reset_);
    reset_->reset();
    return out;
}

expected<void, std::string> ConsentManager::set_consent(bool consent) const {
    auto saved = update([&](NotificationSettings& s) { s.consent_given = consent; });
    if (saved) qv::log::info(TARGET, "Updated notification consent: {}", consent);
    return saved;
}

expected<void, std::string> ConsentManager::set_system_permission(bool granted) const {
    auto saved = update([&](NotificationSettings& s) { s.system_permission_granted = granted; });
    if (saved) qv::log::info(TARGET, "Updated system notification permission: {}", granted);
    return saved;
}

expected<void, std::string> ConsentManager::set_manual_dnd_mode(bool enabled) const {
    auto saved = update([&](NotificationSettings& s) { s.manual_dnd_mode = enabled; });
    if (saved) qv::log::info(TARGET, "Set manual DND mode: {}", enabled);
    return saved;
}

// Reads the file on each call, so it sees what was last saved rather than a cached value. A load
// error counts as no consent.
bool ConsentManager::has_consent() const {
    auto loaded = load_settings();
    return loaded && loaded->consent_given;
}

bool ConsentManager::has_system_permission() const {
    auto loaded = load_settings();
    return loaded && loaded->system_permission_granted;
}

expected<NotificationSettings, std::string> ConsentManager::get_settings_with_migration() const {
    NotificationSettings settings;
    // The callback changes nothing and only copies the settings out. Saving them back creates the
    // file when it was missing; if that save fails, the caller gets the error and not the
    // settings.
    auto saved = update([&](NotificationSettings& s) { settings = s; });
    if (!saved) return unexpected(std::move(saved).error());
    return settings;
}

}  // namespace qv::notifications
