/*
 * Opens the application's database, tries to recover it when it is damaged, and shuts it down.
 * Opening first examines the write-ahead log, keeping a quarantine copy if it holds changes SQLite
 * would refuse, and then creates or adopts the file, opens the pool and migrates. When that fails
 * with a text that suggests damage, the files are copied aside, the log and its index are removed,
 * and the opening is tried once more. An import only places a checked file at the legacy path and
 * then takes the same route. A successful opening hands its notices to the manager and starts the
 * background checkpointer, which cleanup stops before the last checkpoint and the closing of the
 * pool.
 */
#include "database/manager.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <vector>

#include "database/legacy_copy.hpp"
#include "database/migrations.hpp"
#include "database/wal_journal.hpp"
#include "util/log.hpp"
#include "util/private_folder.hpp"

namespace fs = std::filesystem;

namespace qv::database {
namespace {

constexpr const char* TARGET = MANAGER_LOG_TARGET;

// The database's folder is its owner's alone.
expected<void, DbError> create_folder(const fs::path& folder) {
    // A bare file name has an empty parent path, which means the current folder, so there is
    // nothing to make.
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
        // A missing file is no problem here: the log and its index often do not exist yet.
        if (::chmod(file.c_str(), 0600) != 0 && errno != ENOENT)
            log::warn(TARGET, "Could not make {} private: {}", file.string(), std::strerror(errno));
    }
}

// WAL mode is recorded in the database file itself, so setting it once here holds for the
// connections opened later. The connection closes on return.
expected<void, DbError> create_wal_file(const fs::path& path) {
    ConnectOptions options;
    options.create = true;
    options.statement_cache_capacity = 0;
    auto conn = Connection::open(path, options);
    if (!conn) return unexpected(conn.error());
    return (*conn)->execute_script("PRAGMA journal_mode = WAL;");
}

// Goes by the text and not the kind, so damage that was wrapped in another error, such as a failed
// migration, is recognised too. The match is case-sensitive; SQLite's own wording is "database
// disk image is malformed".
bool looks_damaged(const std::string& text) {
    return text.find("malformed") != std::string::npos || text.find("corrupt") != std::string::npos;
}

// A failure that means the file's content is not a usable database (not a wrong migration, a full
// disk or a missing right): the user has to act on the file.
bool refused_as_damaged(const DbError& error) {
    if (error.kind != DbErrorKind::Sqlite) return false;
    // The low byte of an extended result code is the primary code: 267 (SQLITE_CORRUPT_VTAB) &
    // 0xff = 11, which is SQLITE_CORRUPT.
    const int primary = error.sqlite_code & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

bool database_file_present(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

constexpr const char* QUARANTINE_PREFIX = "morquel_tavrine-quarantine-";

// True when the two files hold the same bytes.
bool same_bytes(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    const auto size = fs::file_size(a, ec);
    // Different sizes settle the question without reading anything. A file that is missing or
    // cannot be measured counts as different.
    if (ec || fs::file_size(b, ec) != size || ec) return false;
    std::ifstream fa(a, std::ios::binary);
    std::ifstream fb(b, std::ios::binary);
    if (!fa || !fb) return false;
    std::vector<char> ba(1 << 16), bb(1 << 16);
    // A 100000-byte file is compared as 65536 and then 34464 bytes; the short second read sets eof
    // and ends the loop. A file of exactly 65536 bytes needs a second read that yields 0 bytes
    // before eof is set.
    while (fa && fb) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount() ||
            std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(fa.gcount())) != 0)
            return false;
    }
    // A read error stops the loop without eof, so files that could not be read to the end are not
    // reported as equal.
    return fa.eof() && fb.eof();
}

// The database files that exist now.
std::vector<const fs::path*> present_files(const DatabasePaths& paths) {
    // The pointers refer to the caller's paths object and are valid only as long as it lives.
    std::vector<const fs::path*> out;
    std::error_code ec;
    for (const auto* p : {&paths.database, &paths.wal, &paths.shm})
        if (fs::is_regular_file(*p, ec)) out.push_back(p);
    return out;
}

// An earlier quarantine folder that holds each file present now, byte for byte (a start that removed
// the side files after copying them finds its copy again).
std::optional<fs::path> earlier_copy(const DatabasePaths& paths) {
    const fs::path parent = paths.database.parent_path();
    const std::string prefix = QUARANTINE_PREFIX;
    const auto present = present_files(paths);
    std::error_code ec;
    // An error while listing ends the search; the caller then makes a new copy, which costs space
    // but loses nothing.
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path folder = it->path();
        if (!folder.filename().string().starts_with(prefix) || !it->is_directory(ec) || it->is_symlink(ec))
            continue;
        bool same = true;
        // After the first difference the remaining files are no longer read. A file absent from
        // the folder counts as different, while extra files in the folder do not matter.
        for (const auto* p : present) same = same && same_bytes(*p, folder / p->filename());
        if (same) return folder;
    }
    return std::nullopt;
}

}  // namespace

expected<fs::path, DbError> keep_quarantine_copy(const DatabasePaths& paths) {
    // Reusing an identical copy keeps repeated starts with the same damaged files from filling the
    // disk with quarantine folders.
    if (auto earlier = earlier_copy(paths)) return *earlier;
    fs::path folder = quarantine_folder(paths.database.parent_path(), std::chrono::system_clock::now());
    std::error_code ec;
    // The name is only exact to the second, so a second copy within that second gets the suffix
    // -2, the next -3. The stamp is taken again on each round.
    for (int n = 2; fs::exists(folder, ec); ++n) {
        folder = fs::path(
            quarantine_folder(paths.database.parent_path(), std::chrono::system_clock::now()).string() +
            fmt::format("-{}", n));
    }
    if (auto made = fsx::make_private_folder(folder); !made)
        return unexpected(DbError::io(made.error().message()));
    for (const auto* p : present_files(paths)) {
        fs::copy_file(*p, folder / p->filename(), fs::copy_options::overwrite_existing, ec);
        // The copy is the user's data, private whatever the original's mode was.
        if (!ec) fs::permissions(folder / p->filename(), fs::perms::owner_read | fs::perms::owner_write, ec);
        if (ec) {
            const std::string why = fmt::format("{}: {}", p->string(), ec.message());
            // A partial copy is no copy: it would be taken for a complete one at the next start.
            fs::remove_all(folder, ec);
            return unexpected(DbError::io(why));
        }
    }
    return folder;
}

namespace {

// What the user can do about a database that does not open, with where its copy is.
std::string damaged_database_advice(const DatabasePaths& paths, const std::optional<fs::path>& copy) {
    std::string kept =
        copy ? fmt::format(" A copy of the damaged files was kept in {}.", copy->string()) : "";
    return fmt::format(
        "Quorvantelix could not open its database {}; the file was left as it is.{} To get your meetings "
        "back, quit Quorvantelix and put a backup of that file in its place; to start again with an empty "
        "database, move the file elsewhere and start Quorvantelix again.",
        paths.database.string(), kept);
}

// The database error with the advice after it, so every caller that shows the error shows both.
DbError with_advice(DbError error, const DatabasePaths& paths, const std::optional<fs::path>& copy) {
    // The kind and the SQLite code stay as they were, so callers can still tell errors apart; only
    // the message grows.
    error.message += " — " + damaged_database_advice(paths, copy);
    return error;
}

}  // namespace

DatabasePaths DatabasePaths::in(const fs::path& folder) {
    DatabasePaths p;
    p.database = folder / DATABASE_FILE_NAME;
    // SQLite derives these two names by adding -wal and -shm to the database's file name, so they
    // cannot be chosen freely.
    p.wal = folder / fmt::format("{}-wal", DATABASE_FILE_NAME);
    p.shm = folder / fmt::format("{}-shm", DATABASE_FILE_NAME);
    p.legacy = folder / LEGACY_FILE_NAME;
    return p;
}

// The stamp is in UTC, so the names sort by time and do not repeat when local clocks are set back.
// It takes 16 characters and a terminator, which fits the 32-byte buffer.
fs::path quarantine_folder(const fs::path& folder, std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    return folder / fmt::format("{}{}", QUARANTINE_PREFIX, stamp);
}

DatabaseManager::~DatabaseManager() = default;

// An existing database file wins: the legacy file is looked at only when there is none, and an
// empty database is made only when both are absent. A failed migration leaves the file in place,
// so the next call skips the creation and runs the migrations again. The manager returned has no
// notices and no checkpointer yet; open_in adds them.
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
            // The legacy file's permissions are not taken over, as the database gets owner-only
            // access just below.
            if (auto r = copy_untrusted_database(legacy_path, database_path, false); !r)
                return unexpected(r.error());
        } else {
            log::info(TARGET, "Creating database at {}", database_path.string());
            if (auto r = create_wal_file(database_path); !r) return unexpected(r.error());
        }
    }

    // Has to come before the pool opens, because SQLite gives the side files it creates the mode
    // the database file has at that moment.
    restrict_database_files(database_path);
    auto pool = Pool::open(database_path, options);
    if (!pool) return unexpected(pool.error());
    {
        // The block returns the connection to the pool before the pool is handed to the manager.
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

    // Before SQLite opens the log (and later overwrites it): changes it would refuse are kept.
    std::vector<DatabaseNotice> notices;
    if (database_file_present(paths.database)) {
        const WalExamination wal = examine_wal(paths.wal, paths.shm);
        if (wal.has_refused()) {
            auto copy = keep_quarantine_copy(paths);
            // Without a copy the opening stops here, because SQLite could overwrite the log once
            // it is opened, and with it the only trace of those changes.
            if (!copy) {
                log::error(
                    TARGET,
                    "The write-ahead log {:?} holds changes that cannot be applied ({}), and no copy of it "
                    "could be kept, so the database was not opened: {}",
                    paths.wal.string(), wal.describe(), copy.error().to_string());
                return unexpected(DbError::io(fmt::format(
                    "the journal {} of the database holds changes that cannot be restored, and no copy of it "
                    "could be kept ({}). Make room in {} and start Quorvantelix again; until then the "
                    "journal "
                    "is left as it is.",
                    paths.wal.string(), copy.error().to_string(), app_data_dir->string())));
            }
            log::warn(
                TARGET,
                "The write-ahead log {:?} holds changes that cannot be applied ({}); a copy of the database "
                "files was kept in {:?}",
                paths.wal.string(), wal.describe(), copy->string());
            // The user is told only when changes may really be missing; otherwise the copy is kept
            // and merely logged.
            if (wal.may_lose_changes()) {
                notices.push_back(DatabaseNotice{
                    "Recent changes could not be restored",
                    fmt::format(
                        "Quorvantelix did not end normally last time, and the journal of its database "
                        "({}) was damaged, so the most recent changes to your meetings could not be "
                        "restored. Meetings saved before then are in the database. A copy of the "
                        "database and its journal was kept in {}; keep it if you want help to "
                        "recover those changes.",
                        paths.wal.string(), copy->string())});
            } else {
                log::info(TARGET, "Every committed change of that log is already in the database file");
            }
            if (wal.file_is_ahead()) {
                // What SQLite would apply is older than the file: the file is opened alone.
                std::error_code ec;
                // The index describes that log, so both go together. Removing a file that does not
                // exist is not an error, and a failed removal is logged without stopping the
                // opening.
                for (const fs::path* side : {&paths.wal, &paths.shm}) {
                    if (fs::remove(*side, ec); ec)
                        log::warn(TARGET, "Could not set {:?} aside: {}", side->string(), ec.message());
                }
                log::info(TARGET, "The database file is ahead of that log; it is opened without it");
            }
        }
    }

    auto first = create(paths.database, paths.legacy, options);
    if (first) {
        log::info(TARGET, "Database opened successfully");
        // Notices gathered so far stay in the local vector if this attempt fails, so a successful
        // second attempt can still deliver them along with its own.
        first->notices_ = std::move(notices);
        first->keep_file_current();
        return first;
    }
    const std::string text = first.error().to_string();
    // SQLITE_NOTADB normally reads "file is not a database", which has neither of the searched
    // words. Such an error gets the advice but no second attempt, and errors unrelated to damage
    // are returned as they are.
    if (!looks_damaged(text)) {
        log::error(TARGET, "Database connection failed: {}", text);
        if (!refused_as_damaged(first.error())) return first;
        const std::string advice = damaged_database_advice(paths, std::nullopt);
        log::error(TARGET, "{}", advice);
        return unexpected(with_advice(std::move(first).error(), paths, std::nullopt));
    }

    log::warn(TARGET, "Database appears corrupted, likely due to orphaned WAL file. Attempting recovery...");
    log::warn(TARGET, "Error details: {}", text);
    // The copy comes before any removal because the log may hold committed changes that exist
    // nowhere else. If it cannot be made, nothing is removed and the first error is returned.
    auto folder = keep_quarantine_copy(paths);
    if (!folder) {
        log::error(TARGET,
                   "Could not copy the database files to a quarantine folder, so none was removed: {}",
                   folder.error().to_string());
        return unexpected(with_advice(std::move(first).error(), paths, std::nullopt));
    }
    log::info(TARGET, "Copied the database files to the quarantine folder {:?}", folder->string());

    std::error_code ec;
    // Only the log and its index are removed, never the database file. A failed removal is logged
    // and the second attempt is made anyway.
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
    // The first call has released the opening lock by returning, so this one can take it again.
    // There is no third attempt.
    auto second = create(paths.database, paths.legacy, options);
    if (second) {
        log::info(TARGET, "Database opened successfully after WAL recovery");
        notices.push_back(DatabaseNotice{
            "The database was repaired",
            fmt::format(
                "Quorvantelix found its database damaged and opened it without its journal; the most "
                "recent changes to your meetings may be missing. A copy of the damaged files was kept "
                "in {}.",
                folder->string())});
        second->notices_ = std::move(notices);
        second->keep_file_current();
        return second;
    }
    log::error(TARGET, "Database connection failed even after WAL cleanup: {}", second.error().to_string());
    log::error(TARGET, "{}", damaged_database_advice(paths, *folder));
    // The second error is the one returned, since it describes the files as they are now; the
    // advice names the folder with the copy.
    return unexpected(with_advice(std::move(second).error(), paths, *folder));
}

// The file is placed at the legacy path, and create adopts it from there only if no database file
// exists yet. With a database already present, the imported file stays at the legacy path and the
// existing database is opened.
expected<DatabaseManager, DbError> DatabaseManager::import_legacy_database(
    const std::optional<fs::path>& app_data_dir, const fs::path& legacy_path, PoolOptions options) {
    if (!app_data_dir) return unexpected(DbError::io("failed to get app data dir"));
    if (auto r = create_folder(*app_data_dir); !r) return unexpected(r.error());
    const fs::path target = DatabasePaths::in(*app_data_dir).legacy;
    log::info(TARGET, "Copying legacy database from {} to {}", legacy_path.string(), target.string());

    std::error_code ec;
    // The user may pick the very file that is already at the target, perhaps through a link or
    // another spelling of its path. It is then only checked, as there is nothing to copy. If the
    // comparison itself fails, the copy is attempted and reports what is wrong with the source.
    const bool same = fs::exists(target, ec) && fs::equivalent(legacy_path, target, ec);
    if (same) {
        if (auto r = check_untrusted_database(target); !r) return unexpected(r.error());
    } else {
        if (auto r = copy_untrusted_database(legacy_path, target, true); !r) return unexpected(r.error());
    }
    return open_in(app_data_dir, options);
}

// Does nothing without a pool or when a checkpointer already runs, so a second call does not
// change the options of the first.
void DatabaseManager::keep_file_current(CheckpointOptions options) {
    if (pool_ && !checkpointer_) checkpointer_ = WalCheckpointer::start(pool_, options);
}

bool DatabaseManager::cleanup(std::optional<std::chrono::milliseconds> limit) {
    log::info(TARGET, "Starting database cleanup...");
    // Without a pool there is nothing to close, which counts as closed.
    if (!pool_) return true;
    // Stopped first so that the background work does not run alongside the last checkpoint or the
    // closing of the pool.
    if (checkpointer_) checkpointer_->stop();
    {
        // The block gives this connection back before the pool closes; held any longer, it would
        // itself be one still in use. A failed acquire takes the same warning path as a failed
        // checkpoint.
        auto conn = pool_->acquire();
        // TRUNCATE moves the log's content into the database file and cuts the log to zero bytes.
        // A failure loses nothing that was committed: those changes stay in the log, and SQLite
        // reads them at the next opening.
        expected<void, DbError> r = conn ? (*conn)->execute_script("PRAGMA wal_checkpoint(TRUNCATE);")
                                         : expected<void, DbError>(unexpected(conn.error()));
        if (r) {
            log::info(TARGET, "WAL checkpoint completed successfully");
        } else {
            log::warn(TARGET, "WAL checkpoint failed (non-fatal): {}", r.error().to_string());
        }
    }
    // False means some connections were still out when the limit passed.
    const bool all_closed = pool_->close(limit);
    if (!all_closed) {
        log::warn(TARGET, "Database connections still in use after {} ms; they close when returned",
                  limit ? limit->count() : 0);
    }
    log::info(TARGET, "Database connection pool closed");
    return all_closed;
}

}  // namespace qv::database
