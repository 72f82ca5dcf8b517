#pragma once
// notifications.json in the user's data folder ("Quorvantelix v2"). ConsentManager keeps no copy
// of the settings: every operation reads or writes the file. Writes replace the file atomically, and
// each load-change-save holds one process-wide lock, so concurrent setters never lose the file.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "notifications/records.hpp"
#include "util/expected.hpp"

namespace qv::notifications {

class ConsentManager {
public:
    // Resolves $XDG_DATA_HOME (or ~/.local/share)/Quorvantelix v2/notifications.json and creates
    // its folder; "Could not find config directory" without either variable.
    static expected<ConsentManager, std::string> create();
    // Over a given file (its folder is created).
    static expected<ConsentManager, std::string> at(std::filesystem::path settings_path);

    const std::filesystem::path& settings_path() const { return settings_path_; }

    // The defaults when the file does not exist; an error when it cannot be read or parsed.
    expected<NotificationSettings, std::string> load_settings() const;
    expected<void, std::string> save_settings(const NotificationSettings& settings) const;

    // Each loads (the defaults when loading fails), sets one field and saves.
    expected<void, std::string> set_consent(bool consent) const;
    expected<void, std::string> set_system_permission(bool granted) const;
    expected<void, std::string> set_manual_dnd_mode(bool enabled) const;

    // False when the file cannot be loaded.
    bool has_consent() const;
    bool has_system_permission() const;

    // Loads (the defaults when loading fails) and always saves back.
    expected<NotificationSettings, std::string> get_settings_with_migration() const;

    // Where a load-change-save found the file damaged and reset it: the file's path, why, and where
    // its damaged bytes were kept (the copy is made before the defaults are written).
    struct Reset {
        std::filesystem::path file;
        std::string why;
        std::filesystem::path copy;  // empty when no copy could be made (then nothing was written)
        std::string copy_error;
    };
    // The reset this manager made, once; nothing afterwards or when there was none.
    std::optional<Reset> take_reset() const;

private:
    explicit ConsentManager(std::filesystem::path path) : settings_path_(std::move(path)) {}
    expected<void, std::string> write_locked(const NotificationSettings& settings) const;
    template <class F>
    expected<void, std::string> update(F&& change) const;

    std::filesystem::path settings_path_;
    std::shared_ptr<std::optional<Reset>> reset_ =
        std::make_shared<std::optional<Reset>>();  // under file_lock()
};

// The folder notifications.json lives in, or "Could not find config directory".
expected<std::filesystem::path, std::string> settings_folder();

}  // namespace qv::notifications
