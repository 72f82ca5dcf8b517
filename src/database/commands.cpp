/*
 * Carries out the database commands: the first-launch check, opening a fresh or imported database,
 * the search for a legacy file, and showing the data folder. The host supplies the data folder,
 * the file dialog and the events, and an opened manager is registered with it. Both opening
 * commands keep the same order: open, register, then emit database-initialized. The legacy lookups
 * answer with JSON, using null when nothing is found, while failures come back as text.
 */
#include "database/commands.hpp"

#include "database/manager.hpp"
#include "database/repositories/setting.hpp"
#include "database/setup.hpp"
#include "util/llm_providers.hpp"
#include "util/log.hpp"
#include "util/private_folder.hpp"
#include "util/unicode.hpp"

namespace fs = std::filesystem;

namespace qv::database::commands {
namespace {

constexpr const char* TARGET = LOG_TARGET;

bool regular_file_at(const fs::path& p) {
    std::error_code ec;
    // The error-code overload does not throw: a path that is missing or cannot be examined yields
    // a status that is not a regular file, so the answer is false. Links are followed.
    return fs::is_regular_file(fs::status(p, ec));
}

// The summary model configuration and the transcription configuration of a fresh database: upserts
// of row '1' that leave the other columns (keys, custom endpoint) as they are.
void write_default_settings(Pool& pool, const std::string& model) {
    using repositories::setting::SettingsRepository;
    // A failed write is only logged and does not stop the second one, so a database can open
    // without one or both defaults.
    if (auto r = SettingsRepository::save_model_config(pool, std::string(qv::llm_providers::BUILTIN_AI),
                                                       model, "large-v3-turbo", std::nullopt);
        !r)
        log::error(TARGET, "Failed to set default summary model config: {}", r.error().to_string());
    if (auto r = SettingsRepository::save_transcript_config(pool, "parakeet", "parakeet-tdt-0.6b-v3-int8");
        !r)
        log::error(TARGET, "Failed to set default transcription model config: {}", r.error().to_string());
}

}  // namespace

// Ill-formed bytes are replaced so that the text can go into JSON and the log; where a byte was
// replaced, the text no longer names the same file.
std::string path_text(const fs::path& path) { return unicode::replace_ill_formed_bytes(path.native()); }

expected<bool, std::string> check_first_launch(DatabaseHost& host) {
    auto dir = host.app_data_dir();
    if (!dir) return unexpected(std::string("failed to get app data dir"));
    // Only the current database file decides the answer; with just a legacy file in the folder it
    // is still a first launch.
    return !database_file_exists(DatabasePaths::in(*dir).database);
}

expected<Json, std::string> import_and_initialize_database(DatabaseHost& host,
                                                           const std::string& legacy_db_path,
                                                           PoolOptions options) {
    log::info(TARGET, "Starting import of legacy database from: {}", legacy_db_path);
    auto dir = host.app_data_dir();
    if (!dir) return unexpected(std::string("failed to get app data dir"));
    auto manager = DatabaseManager::import_legacy_database(*dir, legacy_db_path, options);
    if (!manager) {
        const std::string text = manager.error().to_string();
        log::error(TARGET, "Failed to import legacy database: {}", text);
        return unexpected("Failed to import database: " + text);
    }
    register_opened_database(host, std::move(*manager));
    log::info(TARGET, "Legacy database imported and initialized successfully");
    // Registration comes before the event, so that a listener finds the database in place. If
    // emitting fails, the command reports an error although the database stays registered.
    if (auto r = host.emit("database-initialized", Json(nullptr)); !r) {
        return unexpected("Failed to emit database-initialized event: " + r.error());
    }
    return Json(nullptr);
}

expected<Json, std::string> initialize_fresh_database(DatabaseHost& host, PoolOptions options) {
    log::info(TARGET, "Initializing fresh database");
    auto dir = host.app_data_dir();
    // A missing data folder is turned into a DbError so that both failures share the branch below,
    // with its log line and message prefix.
    auto manager =
        dir ? DatabaseManager::open_in(*dir, options)
            : expected<DatabaseManager, DbError>(unexpected(DbError::io("failed to get app data dir")));
    if (!manager) {
        const std::string text = manager.error().to_string();
        log::error(TARGET, "Failed to initialize fresh database: {}", text);
        return unexpected("Failed to initialize database: " + text);
    }
    // The shared pool is taken first because the manager is moved away on the next line, and the
    // defaults still have to be written through it.
    const auto pool = manager->shared_pool();
    const bool registered = register_opened_database(host, std::move(*manager));
    if (registered) {
        auto model = host.recommended_summary_model();
        write_default_settings(*pool, model ? *model : std::string("qwen3.5:2b"));
    } else {
        // A database was already open (with the user's own settings); this one is only discarded.
        log::info(TARGET, "Database already initialized; default model settings left unchanged");
    }
    log::info(TARGET, "Fresh database initialized successfully with default models");
    if (auto r = host.emit("database-initialized", Json(nullptr)); !r) {
        return unexpected("Failed to emit database-initialized event: " + r.error());
    }
    return Json(nullptr);
}

expected<Json, std::string> get_database_directory(DatabaseHost& host) {
    auto dir = host.app_data_dir();
    if (!dir) return unexpected("Failed to get app data dir: " + dir.error());
    return Json(path_text(*dir));
}

expected<Json, std::string> open_database_folder(DatabaseHost& host) {
    auto dir = host.app_data_dir();
    if (!dir) return unexpected("Failed to get app data dir: " + dir.error());
    // Creating the folder first gives the host something to open even before a database exists.
    if (auto made = fsx::make_private_folder(*dir); !made)
        return unexpected("Failed to create directory: " + made.error().message());
    if (auto r = host.open_folder(*dir); !r) return unexpected("Failed to open folder: " + r.error());
    log::info(TARGET, "Opened database folder: {}", path_text(*dir));
    return Json(nullptr);
}

Json check_homebrew_database(const std::string& path, const std::string& location) {
    log::info(TARGET, "Checking for Homebrew database at: {}", path);
    // Only one place may be probed. Both paths are compared after removing their . and .. parts,
    // so /a/x/../b.db matches /a/b.db, but links are not resolved. Any other path gets the same
    // null as a missing file.
    if (fs::path(path).lexically_normal() != fs::path(location).lexically_normal() ||
        !regular_file_at(path)) {
        log::info(TARGET, "No database found at Homebrew location");
        return nullptr;
    }
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) {
        log::error(TARGET, "Failed to read database metadata: {}", ec.message());
        return nullptr;
    }
    log::info(TARGET, "Found Homebrew database: {} ({} bytes)", path, size);
    // An empty file holds no tables to import, so it counts as not found.
    if (size == 0) {
        log::info(TARGET, "Database file exists but is empty");
        return nullptr;
    }
    Json result = Json::object();
    result["exists"] = true;
    result["size"] = static_cast<std::uint64_t>(size);
    return result;
}

expected<Json, std::string> check_default_legacy_database(DatabaseHost& host) {
    auto dir = host.app_data_dir();
    if (!dir) return unexpected("Failed to get app data dir: " + dir.error());
    const fs::path legacy = DatabasePaths::in(*dir).legacy;
    log::info(TARGET, "Checking for default legacy database at: {:?}", path_text(legacy));
    // Unlike the Homebrew check, this one does not look at the size, so an empty file is reported
    // too.
    if (regular_file_at(legacy)) {
        log::info(TARGET, "Found default legacy database: {}", path_text(legacy));
        return Json(path_text(legacy));
    }
    log::info(TARGET, "No default legacy database found");
    return Json(nullptr);
}

Json select_legacy_database_path(DatabaseHost& host) {
    log::info(TARGET, "Opening dialog to select legacy database location");
    auto picked = host.pick_file("Database Files", "db");
    if (!picked) {
        log::info(TARGET, "User cancelled file selection");
        return nullptr;
    }
    log::info(TARGET, "User selected path: {}", path_text(*picked));
    // The choice is not tested here; detect_legacy_database is what checks a path.
    return path_text(*picked);
}

Json detect_legacy_database(const std::string& selected_path) {
    log::info(TARGET, "Detecting legacy database from path: {}", selected_path);
    const fs::path path(selected_path);
    // The extension must be exactly .db, compared by case: a file named old.DB or old.sqlite falls
    // through, is not a directory either, and gives null.
    if (regular_file_at(path) && path.extension() == ".db") {
        log::info(TARGET, "Direct .db file selected: {}", selected_path);
        return selected_path;
    }
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        // The folder itself is tried before its backend subfolder, so with a file in both, the one
        // directly inside wins.
        const fs::path direct = path / LEGACY_FILE_NAME;
        if (regular_file_at(direct)) {
            log::info(TARGET, "Found database in selected directory: {}", path_text(direct));
            return path_text(direct);
        }
        const fs::path backend = path / "backend" / LEGACY_FILE_NAME;
        if (regular_file_at(backend)) {
            log::info(TARGET, "Found database in backend subdirectory: {}", path_text(backend));
            return path_text(backend);
        }
    }
    log::info(TARGET, "No legacy database found at path: {}", selected_path);
    return nullptr;
}

}  // namespace qv::database::commands
