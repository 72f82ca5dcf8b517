#pragma once
// Helpers shared by the repositories: running a prepared statement into records, the text rules
// the repositories share (Unicode white space, case folding), ids and the instants they bind.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "database/columns.hpp"
#include "database/error.hpp"
#include "database/pool.hpp"
#include "database/sqlite.hpp"
#include "util/expected.hpp"
#include "util/unicode.hpp"

namespace qv::database::repositories {

// Every row of a stepped statement mapped by read_row<T> (or `map`).
template <class T, class Map>
expected<std::vector<T>, DbError> fetch_all(Statement& st, Map map) {
    std::vector<T> out;
    for (;;) {
        auto r = st.step();
        if (!r) return unexpected(std::move(r).error());
        if (!*r) return out;
        auto v = map(st.row());
        if (!v) return unexpected(std::move(v).error());
        out.push_back(std::move(*v));
    }
}
template <class T>
expected<std::vector<T>, DbError> fetch_all(Statement& st) {
    return fetch_all<T>(st, [](const Row& row) { return read_row<T>(row); });
}

// The first row, or none.
template <class T, class Map>
expected<std::optional<T>, DbError> fetch_optional(Statement& st, Map map) {
    auto r = st.step();
    if (!r) return unexpected(std::move(r).error());
    if (!*r) return std::optional<T>{};
    auto v = map(st.row());
    if (!v) return unexpected(std::move(v).error());
    return std::optional<T>(std::move(*v));
}
template <class T>
expected<std::optional<T>, DbError> fetch_optional(Statement& st) {
    return fetch_optional<T>(st, [](const Row& row) { return read_row<T>(row); });
}

// Runs one statement with its values bound; the number of rows it changed.
template <class... Args>
expected<std::uint64_t, DbError> execute(Connection& conn, std::string_view sql, const Args&... args) {
    auto st = conn.prepare(sql);
    if (!st) return unexpected(std::move(st).error());
    st->bind_all(args...);
    return st->execute();
}

// The first column of the first row `sql` answers with `args` bound, as T (std::int64_t or double);
// none when there is no row or the value is NULL.
template <class T, class... Args>
expected<std::optional<T>, DbError> query_scalar(Connection& conn, std::string_view sql,
                                                 const Args&... args) {
    static_assert(std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>);
    auto st = conn.prepare(sql);
    if (!st) return unexpected(std::move(st).error());
    st->bind_all(args...);
    auto row = st->step();
    if (!row) return unexpected(std::move(row).error());
    if (!*row || st->row().type(0) == SQLITE_NULL) return std::optional<T>{};
    if constexpr (std::is_same_v<T, double>)
        return std::optional<T>(st->row().real(0));
    else
        return std::optional<T>(st->row().int64(0));
}

// A connection of the pool with a transaction begun on it. Dropped without commit(), the transaction
// is rolled back before the connection goes back to the pool.
class PooledTransaction {
public:
    static expected<PooledTransaction, DbError> begin(Pool& pool,
                                                      Transaction::Mode mode = Transaction::Mode::Immediate) {
        auto conn = pool.acquire();
        if (!conn) return unexpected(std::move(conn).error());
        auto tx = Transaction::begin(conn->get(), mode);
        if (!tx) return unexpected(std::move(tx).error());
        return PooledTransaction(std::move(*conn), std::move(*tx));
    }
    Connection& conn() { return pooled_.get(); }
    expected<void, DbError> commit() { return tx_.commit(); }

private:
    PooledTransaction(PooledConnection pooled, Transaction tx)
        : pooled_(std::move(pooled)), tx_(std::move(tx)) {}
    PooledConnection pooled_;  // declared first: goes back after the transaction has ended
    Transaction tx_;
};

// What `fetch` (a Result) reads from `sql` prepared with `args` bound, on a connection of the pool held
// until it has read.
template <class Result, class Fetch, class... Args>
Result fetch_on_pool(Pool& pool, std::string_view sql, Fetch fetch, const Args&... args) {
    auto conn = pool.acquire();
    if (!conn) return unexpected(std::move(conn).error());
    auto st = conn->get().prepare(sql);
    if (!st) return unexpected(std::move(st).error());
    st->bind_all(args...);
    return fetch(*st);
}

// Every row `sql` answers with `args` bound, read by read_row<T>, on a connection of the pool.
template <class T, class... Args>
expected<std::vector<T>, DbError> query_all(Pool& pool, std::string_view sql, const Args&... args) {
    return fetch_on_pool<expected<std::vector<T>, DbError>>(
        pool, sql, [](Statement& st) { return fetch_all<T>(st); }, args...);
}

// The first row `sql` answers with `args` bound, or none.
template <class T, class... Args>
expected<std::optional<T>, DbError> query_optional(Pool& pool, std::string_view sql, const Args&... args) {
    return fetch_on_pool<expected<std::optional<T>, DbError>>(
        pool, sql, [](Statement& st) { return fetch_optional<T>(st); }, args...);
}

// Runs `run(connection, id)` (the rows it changed) for every id in one transaction, and answers the
// rows changed in all. When `unless_all` is given, fewer changed rows than ids roll everything back
// with that error. No ids: 0, without touching the database.
template <class Run>
expected<std::uint64_t, DbError> for_each_id_in_transaction(
    Pool& pool, const std::vector<std::string>& ids, Run run,
    std::optional<DbError> unless_all = std::nullopt) {
    if (ids.empty()) return std::uint64_t{0};
    auto tx = PooledTransaction::begin(pool);
    if (!tx) return unexpected(std::move(tx).error());
    std::uint64_t total = 0;
    for (const auto& id : ids) {
        auto r = run(tx->conn(), id);
        if (!r) return unexpected(std::move(r).error());  // the transaction rolls back when dropped
        total += *r;
    }
    if (unless_all && total != ids.size()) return unexpected(std::move(*unless_all));
    if (auto c = tx->commit(); !c) return unexpected(std::move(c).error());
    return total;
}

// Whether the meetings table has a row of `meeting_id`.
expected<bool, DbError> meeting_exists(Connection& conn, const std::string& meeting_id);

// The meeting's folder_path as stored: none for no such meeting or a NULL column; a value that is
// not text is a decoding error.
expected<std::optional<std::string>, DbError> meeting_folder_path(Connection& conn,
                                                                  const std::string& meeting_id);

// Runs one statement on a connection of the pool; the number of rows it changed.
template <class... Args>
expected<std::uint64_t, DbError> execute(Pool& pool, std::string_view sql, const Args&... args) {
    auto conn = pool.acquire();
    if (!conn) return unexpected(std::move(conn).error());
    return execute(conn->get(), sql, args...);
}

// The text without Unicode white space (the White_Space property) at either end.
using qv::unicode::trim_unicode;

// Unicode full case folding of UTF-8 text (invalid bytes become U+FFFD).
std::string casefold(std::string_view text);

// Makes the SQL function qv_casefold(text) known on the connection (idempotent).
expected<void, DbError> ensure_casefold_function(Connection& conn);

// Makes the SQL function qv_folded_contains(text, needle) known on the connection (idempotent):
// whether the case-folded text up to its first NUL holds `needle`, given folded and without NUL.
expected<void, DbError> ensure_folded_contains_function(Connection& conn);

// A random (version 4) UUID, hyphenated and lower-case.
std::string new_uuid_v4();

// "Now" as the program binds instants: RFC 3339 UTC with +00:00.
std::string now_text();

// The invalid-data error of an empty meeting id (after trimming), checked before any statement.
std::optional<DbError> check_meeting_id(std::string_view meeting_id);

}  // namespace qv::database::repositories
