#pragma once
// DatabaseManager: the program's one handle on its SQLite database. It finds or makes the database
// file, adopts the legacy database when there is no current file, opens the connection pool that every
// repository and command uses, and brings the schema up to date. Repositories borrow the pool for each
// call. While it is open a checkpointer copies each commit from the write-ahead log into the
// database file (checkpointer.hpp); the exit clean-up checkpoints once more and closes the pool.
//
// Opening after a crash first examines the write-ahead log (wal_journal.hpp): a log that holds
// changes SQLite will not apply is copied aside with the database before anything opens it, and the
// user is told when changes may be missing. Copies of damaged files go into a quarantine folder
// beside the database, one per damaged state: a later start over the same files names that folder
// again instead of adding another copy.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/checkpointer.hpp"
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

// Something the opening found that the user must hear about, in the product's words.
struct DatabaseNotice {
    std::string title;
    std::string message;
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
    // folder beside them (or the copy of the same files an earlier start kept is named again), then
    // the side files are removed and the open is tried once more. The error of the last attempt is
    // returned, saying where the copy is and what the user can do. A write-ahead log with changes
    // SQLite would refuse is copied the same way before the first attempt; when no copy can be made
    // the database is not opened. A missing directory (the platform gave none) yields "failed to get
    // app data dir".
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
    // What the opening found for the user (a damaged write-ahead log); empty after a clean start.
    const std::vector<DatabaseNotice>& notices() const { return notices_; }
    // Keeps the database file current from now on (the pool's commits, then idle retries).
    void keep_file_current(CheckpointOptions options = {});

    // Checkpoints the write-ahead log (a failure is only a warning) and closes the pool, waiting for
    // connections in use. Never fails. With a limit, waits at most that long and reports whether every
    // connection came back.
    bool cleanup(std::optional<std::chrono::milliseconds> limit = std::nullopt);

private:
    explicit DatabaseManager(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
    std::shared_ptr<Pool> pool_;
    std::shared_ptr<WalCheckpointer> checkpointer_;
    std::vector<DatabaseNotice> notices_;
};

// The name of the quarantine folder for a recovery at `now` (UTC), beside the database.
std::filesystem::path quarantine_folder(const std::filesystem::path& folder,
                                        std::chrono::system_clock::time_point now);

// Copies the database files that exist into a quarantine folder beside them and returns it; when an
// earlier quarantine folder already holds each of them byte for byte, that folder is returned and
// nothing is copied. Nothing is removed.
expected<std::filesystem::path, DbError> keep_quarantine_copy(const DatabasePaths& paths);

}  // namespace qv::database
