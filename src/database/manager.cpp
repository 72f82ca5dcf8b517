#include "database/manager.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "database/legacy_copy.hpp"
#include "database/migrations.hpp"
#include "util/log.hpp"
#include "util/private_folder.hpp"

namespace fs = std::filesystem;

namespace qv::database {
namespace {

constexpr const char* TARGET = MANAGER_LOG_TARGET;

// The database's folder is its owner's alone.
expected<void, DbError> create_folder(const fs::path& folder) {
    if (folder.empty()) return {};
    if (auto made = fsx::make_private_folder(folder); !made)
        return unexpected(DbError::io(made.error().message()));
    return {};
}

// The database and its WAL and SHM are readable by their owner only; SQLite gives the WAL and SHM it
// creates later the database file's mode.
void restrict_database_files(const fs::path& database) {
    const DatabasePaths paths = DatabasePaths::in(database.parent_path());
    for (const fs::path& file : {database, paths.wal, paths.shm}) {
        if (::chmod(file.c_str(), 0600) != 0 && errno != ENOENT)
            log::warn(TARGET, "Could not make {} private: {}", file.string(), std::strerror(errno));
    }
}

expected<void, DbError> create_wal_file(const fs::path& path) {
    ConnectOptions options;
    options.create = true;
    options.statement_cache_capacity = 0;
    auto conn = Connection::open(path, options);
    if (!conn) return unexpected(conn.error());
    return (*conn)->execute_script("PRAGMA journal_mode = WAL;");
}

bool looks_damaged(const std::string& text) {
    return text.find("malformed") != std::string::npos || text.find("corrupt") != std::string::npos;
}

// Copies every file of the database that exists into a fresh quarantine folder. Nothing is removed
// before this succeeds.
expected<fs::path, DbError> quarantine(const DatabasePaths& paths) {
    fs::path folder = quarantine_folder(paths.database.parent_path(), std::chrono::system_clock::now());
    std::error_code ec;
    for (int n = 2; fs::exists(folder, ec); ++n) {
        folder = fs::path(
            quarantine_folder(paths.database.parent_path(), std::chrono::system_clock::now()).string() +
            fmt::format("-{}", n));
    }
    if (auto made = fsx::make_private_folder(folder); !made)
        return unexpected(DbError::io(made.error().message()));
    for (const auto* p : {&paths.database, &paths.wal, &paths.shm}) {
        if (!fs::exists(*p, ec)) continue;
        fs::copy_file(*p, folder / p->filename(), fs::copy_options::overwrite_existing, ec);
        if (ec) return unexpected(DbError::io(fmt::format("{}: {}", p->string(), ec.message())));
    }
    return folder;
}

}  // namespace

DatabasePaths DatabasePaths::in(const fs::path& folder) {
    DatabasePaths p;
    p.database = folder / DATABASE_FILE_NAME;
    p.wal = folder / (std::string(DATABASE_FILE_NAME) + "-wal");
    p.shm = folder / (std::string(DATABASE_FILE_NAME) + "-shm");
    p.legacy = folder / LEGACY_FILE_NAME;
    return p;
}

fs::path quarantine_folder(const fs::path& folder, std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    return folder / fmt::format("morquel_tavrine-quarantine-{}", stamp);
}

DatabaseManager::~DatabaseManager() = default;

expected<DatabaseManager, DbError> DatabaseManager::create(const fs::path& database_path,
                                                           const fs::path& legacy_path, PoolOptions options) {
    // One opening at a time in the process: two at once (a first launch asked for by two pages) would
    // both create the file and both apply the same migrations, and the second would fail.
    static std::mutex opening;
    std::lock_guard lock(opening);
    if (auto r = create_folder(database_path.parent_path()); !r) return unexpected(r.error());

    std::error_code ec;
    if (!fs::exists(database_path, ec)) {
        if (fs::exists(legacy_path, ec)) {
            log::info(TARGET, "Copying database from {} to {}", legacy_path.string(), database_path.string());
            if (auto r = copy_untrusted_database(legacy_path, database_path, false); !r)
                return unexpected(r.error());
        } else {
            log::info(TARGET, "Creating database at {}", database_path.string());
            if (auto r = create_wal_file(database_path); !r) return unexpected(r.error());
        }
    }

    restrict_database_files(database_path);
    auto pool = Pool::open(database_path, options);
    if (!pool) return unexpected(pool.error());
    {
        auto conn = (*pool)->acquire();
        if (!conn) return unexpected(conn.error());
        if (auto r = run_migrations(conn->get()); !r) return unexpected(r.error());
    }
    return DatabaseManager(std::move(*pool));
}

expected<DatabaseManager, DbError> DatabaseManager::open_in(const std::optional<fs::path>& app_data_dir,
                                                            PoolOptions options) {
    if (!app_data_dir) return unexpected(DbError::io("failed to get app data dir"));
    if (auto r = create_folder(*app_data_dir); !r) return unexpected(r.error());
    const DatabasePaths paths = DatabasePaths::in(*app_data_dir);
    log::info(TARGET, "Database path: {}", paths.database.string());
    log::info(TARGET, "Legacy backend DB path: {}", paths.legacy.string());

    auto first = create(paths.database, paths.legacy, options);
    if (first) {
        log::info(TARGET, "Database opened successfully");
        return first;
    }
    const std::string text = first.error().to_string();
    if (!looks_damaged(text)) {
        log::error(TARGET, "Database connection failed: {}", text);
        return first;
    }

    log::warn(TARGET, "Database appears corrupted, likely due to orphaned WAL file. Attempting recovery...");
    log::warn(TARGET, "Error details: {}", text);
    auto folder = quarantine(paths);
    if (!folder) {
        log::error(TARGET,
                   "Could not copy the database files to a quarantine folder, so none was removed: {}",
                   folder.error().to_string());
        return first;
    }
    log::info(TARGET, "Copied the database files to the quarantine folder {:?}", folder->string());

    std::error_code ec;
    if (fs::exists(paths.wal, ec)) {
        if (fs::remove(paths.wal, ec); ec) {
            log::warn(TARGET, "Failed to remove WAL file: {}", ec.message());
        } else {
            log::info(TARGET, "Removed orphaned WAL file: {:?}", paths.wal.string());
        }
    }
    if (fs::exists(paths.shm, ec)) {
        if (fs::remove(paths.shm, ec); ec) {
            log::warn(TARGET, "Failed to remove SHM file: {}", ec.message());
        } else {
            log::info(TARGET, "Removed orphaned SHM file: {:?}", paths.shm.string());
        }
    }
    log::info(TARGET, "Retrying database connection after WAL cleanup...");
    auto second = create(paths.database, paths.legacy, options);
    if (second) {
        log::info(TARGET, "Database opened successfully after WAL recovery");
    } else {
        log::error(TARGET, "Database connection failed even after WAL cleanup: {}",
                   second.error().to_string());
    }
    return second;
}

expected<DatabaseManager, DbError> DatabaseManager::import_legacy_database(
    const std::optional<fs::path>& app_data_dir, const fs::path& legacy_path, PoolOptions options) {
    if (!app_data_dir) return unexpected(DbError::io("failed to get app data dir"));
    if (auto r = create_folder(*app_data_dir); !r) return unexpected(r.error());
    const fs::path target = DatabasePaths::in(*app_data_dir).legacy;
    log::info(TARGET, "Copying legacy database from {} to {}", legacy_path.string(), target.string());

    std::error_code ec;
    const bool same = fs::exists(target, ec) && fs::equivalent(legacy_path, target, ec);
    if (same) {
        if (auto r = check_untrusted_database(target); !r) return unexpected(r.error());
    } else {
        if (auto r = copy_untrusted_database(legacy_path, target, true); !r) return unexpected(r.error());
    }
    return open_in(app_data_dir, options);
}

bool DatabaseManager::cleanup(std::optional<std::chrono::milliseconds> limit) {
    log::info(TARGET, "Starting database cleanup...");
    if (!pool_) return true;
    {
        auto conn = pool_->acquire();
        expected<void, DbError> r = conn ? (*conn)->execute_script("PRAGMA wal_checkpoint(TRUNCATE);")
                                         : expected<void, DbError>(unexpected(conn.error()));
        if (r) {
            log::info(TARGET, "WAL checkpoint completed successfully");
        } else {
            log::warn(TARGET, "WAL checkpoint failed (non-fatal): {}", r.error().to_string());
        }
    }
    const bool all_closed = pool_->close(limit);
    if (!all_closed) {
        log::warn(TARGET, "Database connections still in use after {} ms; they close when returned",
                  limit ? limit->count() : 0);
    }
    log::info(TARGET, "Database connection pool closed");
    return all_closed;
}

}  // namespace qv::database
