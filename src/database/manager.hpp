#pragma once
// DatabaseManager: the program's one handle on its SQLite database. It finds or makes the database
// file, adopts the legacy database when there is no current file, opens the connection pool that every
// repository and command uses, and brings the schema up to date. Repositories borrow the pool for each
// call; the exit clean-up checkpoints the write-ahead log and closes the pool.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "database/error.hpp"
#include "database/pool.hpp"
#include "util/expected.hpp"

namespace qv::database {

inline constexpr const char* MANAGER_LOG_TARGET = "app_lib::database::manager";
inline constexpr const char* DATABASE_FILE_NAME = "morquel_tavrine.sqlite";
inline constexpr const char* LEGACY_FILE_NAME = "morquel_tavrine.db";

// The files of the database in one folder (the application data directory).
struct DatabasePaths {
    std::filesystem::path database;  // morquel_tavrine.sqlite
    std::filesystem::path wal;       // morquel_tavrine.sqlite-wal
    std::filesystem::path shm;       // morquel_tavrine.sqlite-shm
    std::filesystem::path legacy;    // morquel_tavrine.db

    static DatabasePaths in(const std::filesystem::path& folder);
};

class DatabaseManager {
public:
    // Opens the database at `database_path`, creating it (in WAL mode) when missing, or adopting
    // `legacy_path` when that exists instead; then runs the migrations.
    static expected<DatabaseManager, DbError> create(const std::filesystem::path& database_path,
                                                     const std::filesystem::path& legacy_path,
                                                     PoolOptions options = {});

    // create() over the files of `app_data_dir` (made when missing), with one recovery when SQLite
    // reports a damaged file: the database and its side files are first copied into a dated quarantine
    // folder beside them, then the side files are removed and the open is tried once more. The
    // error of the last attempt is returned. A missing directory (the platform gave none) yields
    // "failed to get app data dir".
    static expected<DatabaseManager, DbError> open_in(
        const std::optional<std::filesystem::path>& app_data_dir, PoolOptions options = {});

    // Copies the legacy database the user chose to morquel_tavrine.db in `app_data_dir` (unless it is
    // that file already), after checking it as an untrusted file, then opens the database with
    // open_in().
    static expected<DatabaseManager, DbError> import_legacy_database(
        const std::optional<std::filesystem::path>& app_data_dir, const std::filesystem::path& legacy_path,
        PoolOptions options = {});

    DatabaseManager(DatabaseManager&&) noexcept = default;
    DatabaseManager& operator=(DatabaseManager&&) noexcept = default;
    ~DatabaseManager();

    Pool& pool() const { return *pool_; }
    const std::shared_ptr<Pool>& shared_pool() const { return pool_; }

    // Checkpoints the write-ahead log (a failure is only a warning) and closes the pool, waiting for
    // connections in use. Never fails. With a limit, waits at most that long and reports whether every
    // connection came back.
    bool cleanup(std::optional<std::chrono::milliseconds> limit = std::nullopt);

private:
    explicit DatabaseManager(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
    std::shared_ptr<Pool> pool_;
};

// The name of the quarantine folder for a recovery at `now` (UTC), beside the database.
std::filesystem::path quarantine_folder(const std::filesystem::path& folder,
                                        std::chrono::system_clock::time_point now);

}  // namespace qv::database
