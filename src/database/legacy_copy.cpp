#include "database/legacy_copy.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "database/sqlite.hpp"

namespace fs = std::filesystem;

namespace qv::database {
namespace {

expected<std::unique_ptr<Connection>, DbError> open_source(const fs::path& source) {
    std::error_code ec;
    auto status = fs::status(source, ec);
    if (ec) return unexpected(DbError::io(ec.message()));
    if (!fs::is_regular_file(status))
        return unexpected(DbError::io(fmt::format("{} is not a regular file", source.string())));
    // Fail on an unreadable file with the system's own text, before SQLite words it differently.
    if (::access(source.c_str(), R_OK) != 0)
        return unexpected(DbError::io(std::error_code(errno, std::system_category()).message()));

    ConnectOptions options;
    options.read_only = true;
    options.untrusted = true;
    options.foreign_keys = false;
    options.statement_cache_capacity = 0;
    return Connection::open(source, options);
}

expected<void, DbError> check_open(Connection& conn) {
    auto not_ours = conn.prepare_uncached(
        "SELECT type, name FROM sqlite_master "
        "WHERE type IN ('trigger', 'view') OR (type = 'table' AND (rootpage = 0 OR sql LIKE 'CREATE "
        "VIRTUAL%')) "
        "LIMIT 1");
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
    std::string verdict =
        first && *first ? check->row().text(0) : (first ? "no result" : first.error().message);
    if (verdict != "ok") {
        return unexpected(DbError::refused(fmt::format(
            "The database file cannot be used: its integrity check failed ({}). The file was not changed.",
            verdict)));
    }
    return {};
}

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

bool fsync_path(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

expected<void, DbError> check_untrusted_database(const fs::path& source) {
    auto conn = open_source(source);
    if (!conn) return unexpected(conn.error());
    return check_open(**conn);
}

expected<void, DbError> copy_untrusted_database(const fs::path& source, const fs::path& target,
                                                bool copy_permissions) {
    auto src = open_source(source);
    if (!src) return unexpected(src.error());
    if (auto r = check_open(**src); !r) return r;

    const fs::path tmp = temporary_beside(target);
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
        sqlite3_backup* backup = sqlite3_backup_init((*dst)->raw(), "main", (*src)->raw(), "main");
        if (backup == nullptr) {
            DbError e = (*dst)->last_error(sqlite3_errcode((*dst)->raw()));
            dst->reset();
            remove_with_side_files(tmp);
            return unexpected(std::move(e));
        }
        const int step = sqlite3_backup_step(backup, -1);
        const int finish = sqlite3_backup_finish(backup);
        if (step != SQLITE_DONE || finish != SQLITE_OK) {
            DbError e = (*dst)->last_error(step != SQLITE_DONE ? step : finish);
            dst->reset();
            remove_with_side_files(tmp);
            return unexpected(std::move(e));
        }
    }
    src->reset();
    std::error_code ec;
    if (copy_permissions) {
        const auto perms = fs::status(source, ec).permissions();
        if (!ec) fs::permissions(tmp, perms, ec);
    }
    if (!fsync_path(tmp)) {
        remove_with_side_files(tmp);
        return unexpected(DbError::io(fmt::format("failed to flush {}", tmp.string())));
    }
    fs::rename(tmp, target, ec);
    if (ec) {
        remove_with_side_files(tmp);
        return unexpected(DbError::io(ec.message()));
    }
    fsync_path(target.parent_path());
    return {};
}

}  // namespace qv::database
