/*
 * Checks a database file that came from elsewhere and copies it into place through SQLite. Both
 * public functions first open a scratch copy of the source and then run the same schema and
 * integrity checks on it. The copying one goes on to back the scratch copy up into a partial file
 * beside the target, flushes that and renames it over the target. An error at any point before the
 * rename leaves the target as it was.
 */
#include "database/legacy_copy.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include "database/sqlite.hpp"

namespace fs = std::filesystem;

namespace qv::database {
namespace {

// A folder of our own in the temporary folder, removed with everything in it when the object goes.
class ScratchFolder {
public:
    static expected<std::unique_ptr<ScratchFolder>, DbError> make() {
        std::error_code ec;
        std::string pattern = (fs::temp_directory_path(ec) / "quorvantelix-legacy-XXXXXX").string();
        if (ec) return unexpected(DbError::io(ec.message()));
        // mkdtemp creates the folder for its owner only and writes the chosen name over the
        // XXXXXX, so pattern holds the real path afterwards.
        if (::mkdtemp(pattern.data()) == nullptr)
            return unexpected(DbError::io(std::error_code(errno, std::system_category()).message()));
        return std::unique_ptr<ScratchFolder>(new ScratchFolder(pattern));
    }
    ~ScratchFolder() {
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // Two objects owning one path would remove the folder twice, the first time while the other
    // still uses it.
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    explicit ScratchFolder(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

// The user's file as SQLite sees it, opened from a private copy: SQLite makes its -wal and -shm
// files beside the file it opens, even read-only, and none may appear beside the user's. The
// source's write-ahead log and hot journal are copied with it, so rows still only in them are read.
struct OpenedSource {
    // Held by pointer because ScratchFolder itself can be neither copied nor moved, while this
    // struct has to be returned by value.
    std::unique_ptr<ScratchFolder> folder;
    std::unique_ptr<Connection> conn;  // declared last: closed before the folder goes
};

expected<OpenedSource, DbError> open_source(const fs::path& source) {
    std::error_code ec;
    auto status = fs::status(source, ec);
    if (ec) return unexpected(DbError::io(ec.message()));
    if (!fs::is_regular_file(status))
        return unexpected(DbError::io(fmt::format("{} is not a regular file", source.string())));
    // Fail on an unreadable file with the system's own text, before SQLite words it differently.
    if (::access(source.c_str(), R_OK) != 0)
        return unexpected(DbError::io(std::error_code(errno, std::system_category()).message()));

    OpenedSource opened;
    auto folder = ScratchFolder::make();
    if (!folder) return unexpected(folder.error());
    opened.folder = std::move(*folder);
    const fs::path copy = opened.folder->path() / "source.sqlite";
    fs::copy_file(source, copy, ec);
    if (ec) return unexpected(DbError::io(ec.message()));
    // SQLite finds these files by name, so they must follow the copy's name: source.sqlite-wal,
    // source.sqlite-journal. The -shm file is only an index of the log, which SQLite rebuilds. A
    // side file that does not exist is skipped, but one that exists and cannot be copied fails the
    // opening, since rows could be missing without it.
    for (const char* side : {"-wal", "-journal"}) {
        const fs::path from = source.string() + side;
        if (!fs::is_regular_file(fs::status(from, ec))) continue;
        fs::copy_file(from, copy.string() + side, ec);
        if (ec) return unexpected(DbError::io(ec.message()));
    }

    ConnectOptions options;
    options.read_only = true;
    options.untrusted = true;
    options.foreign_keys = false;
    options.statement_cache_capacity = 0;
    auto conn = Connection::open(copy, options);
    if (!conn) return unexpected(conn.error());
    opened.conn = std::move(*conn);
    return opened;
}

// Looks at the schema first and at the pages second; one offending schema entry is enough to
// refuse. Virtual tables are recognised both by their root page of 0 and by the text of their
// CREATE statement.
expected<void, DbError> check_open(Connection& conn) {
    auto not_ours = conn.prepare_uncached(
        "SELECT type, name FROM sqlite_master "
        "WHERE type IN ('trigger', 'view') OR (type = 'table' AND (rootpage = 0 OR sql LIKE 'CREATE "
        "VIRTUAL%')) "
        "LIMIT 1");
    // Preparing the query makes SQLite read the schema, so a file that is no database at all is
    // usually turned away here or at the first step.
    if (!not_ours) {
        return unexpected(DbError::refused(fmt::format(
            "The database file cannot be used: {}. The file was not changed.", not_ours.error().message)));
    }
    auto row = not_ours->step();
    if (!row) {
        return unexpected(DbError::refused(fmt::format(
            "The database file cannot be used: {}. The file was not changed.", row.error().message)));
    }
    if (*row) {
        return unexpected(DbError::refused(fmt::format(
            "The database file cannot be used: it contains the {} \"{}\", and this program's database has no "
            "triggers, views or virtual tables. The file was not changed.",
            not_ours->row().text(0), not_ours->row().text(1))));
    }
    auto check = conn.prepare_uncached("PRAGMA quick_check");
    if (!check) {
        return unexpected(DbError::refused(fmt::format(
            "The database file cannot be used: its integrity check failed ({}). The file was not changed.",
            check.error().message)));
    }
    auto first = check->step();
    // quick_check answers the single row "ok" when it finds nothing, otherwise rows that describe
    // problems, of which the first is reported. A failed step or a missing row also becomes a text
    // other than "ok", so it is refused too.
    std::string verdict =
        first && *first ? check->row().text(0) : (first ? "no result" : first.error().message);
    if (verdict != "ok") {
        return unexpected(DbError::refused(fmt::format(
            "The database file cannot be used: its integrity check failed ({}). The file was not changed.",
            verdict)));
    }
    return {};
}

// Being in the target's folder keeps the final rename within one file system. For target a.db and
// process 1234 the name is a.db.partial-1234, so two processes do not write to the same file.
fs::path temporary_beside(const fs::path& target) {
    return target.parent_path() / (target.filename().string() + fmt::format(".partial-{}", ::getpid()));
}

void remove_with_side_files(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
    fs::remove(p.string() + "-journal", ec);
    fs::remove(p.string() + "-wal", ec);
    fs::remove(p.string() + "-shm", ec);
}

// A read-only descriptor is enough for fsync and also works for a folder, which cannot be opened
// for writing.
bool fsync_path(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

expected<void, DbError> check_untrusted_database(const fs::path& source) {
    auto opened = open_source(source);
    if (!opened) return unexpected(opened.error());
    return check_open(*opened->conn);
}

expected<void, DbError> copy_untrusted_database(const fs::path& source, const fs::path& target,
                                                bool copy_permissions) {
    auto opened = open_source(source);
    if (!opened) return unexpected(opened.error());
    auto& src = opened->conn;
    if (auto r = check_open(*src); !r) return r;

    const fs::path tmp = temporary_beside(target);
    // Clears what an interrupted run with the same process number may have left, including a
    // journal that SQLite would otherwise apply to the new file.
    remove_with_side_files(tmp);
    {
        ConnectOptions options;
        options.create = true;
        options.foreign_keys = false;
        options.statement_cache_capacity = 0;
        auto dst = Connection::open(tmp, options);
        if (!dst) {
            remove_with_side_files(tmp);
            return unexpected(dst.error());
        }
        sqlite3_backup* backup = sqlite3_backup_init((*dst)->raw(), "main", src->raw(), "main");
        if (backup == nullptr) {
            // The backup API reports its errors on the destination connection. The error is taken
            // before that connection is closed, and the connection is closed before its files are
            // removed.
            DbError e = (*dst)->last_error(sqlite3_errcode((*dst)->raw()));
            dst->reset();
            remove_with_side_files(tmp);
            return unexpected(std::move(e));
        }
        // -1 copies all pages in one step, and success is then SQLITE_DONE, not SQLITE_OK. The
        // finish call releases the backup and is needed after a failed step as well.
        const int step = sqlite3_backup_step(backup, -1);
        const int finish = sqlite3_backup_finish(backup);
        if (step != SQLITE_DONE || finish != SQLITE_OK) {
            DbError e = (*dst)->last_error(step != SQLITE_DONE ? step : finish);
            dst->reset();
            remove_with_side_files(tmp);
            return unexpected(std::move(e));
        }
    }
    // The destination was closed at the end of the block above, so the partial file is complete
    // before it is flushed and renamed.
    src.reset();
    std::error_code ec;
    // Failing to carry the permissions over does not fail the copy; the rename below sets ec anew.
    if (copy_permissions) {
        const auto perms = fs::status(source, ec).permissions();
        if (!ec) fs::permissions(tmp, perms, ec);
    }
    if (!fsync_path(tmp)) {
        remove_with_side_files(tmp);
        return unexpected(DbError::io(fmt::format("failed to flush {}", tmp.string())));
    }
    // On POSIX the rename replaces an existing target in one step, so a reader finds either the
    // old file or the whole new one.
    fs::rename(tmp, target, ec);
    if (ec) {
        remove_with_side_files(tmp);
        return unexpected(DbError::io(ec.message()));
    }
    // Makes the new name itself durable. The result is ignored because the copy is already in
    // place.
    fsync_path(target.parent_path());
    return {};
}

}  // namespace qv::database
