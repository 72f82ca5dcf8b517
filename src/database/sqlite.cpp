/*
 * Wraps the SQLite C API so that statements, connections and transactions clean up after
 * themselves and failures come back as DbError values. A Connection lends prepared statements from
 * a least-recently-used cache; a Statement is bound, stepped and read through Row, and its
 * destructor hands it back or finalizes it. Statements point into their connection and its cache,
 * so they must go before the Connection does. A Transaction brackets work on one connection with
 * BEGIN and COMMIT or ROLLBACK.
 */
#include "database/sqlite.hpp"

#include <cstring>

namespace qv::database {

// ---- Row ----

std::optional<int> Row::index_of(std::string_view name) const {
    // The comparison is case-sensitive, and among columns of the same name the leftmost wins.
    const int n = sqlite3_column_count(stmt_);
    for (int i = 0; i < n; ++i) {
        const char* col = sqlite3_column_name(stmt_, i);
        if (col != nullptr && name == col) return i;
    }
    return std::nullopt;
}

// The text is fetched before its length because the fetch may convert the value and so change its
// byte count. SQL NULL gives an empty string; embedded zero bytes are kept.
std::string Row::text(int index) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    const int n = sqlite3_column_bytes(stmt_, index);
    return p == nullptr ? std::string() : std::string(p, static_cast<std::size_t>(n));
}

// SQLite returns a null pointer for a zero-length blob as well as for NULL, so both give an empty
// vector; type() tells them apart.
std::vector<std::uint8_t> Row::blob(int index) const {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
    const int n = sqlite3_column_bytes(stmt_, index);
    return p == nullptr ? std::vector<std::uint8_t>() : std::vector<std::uint8_t>(p, p + n);
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_), stmt_(other.stmt_), entry_(other.entry_), bind_error_(other.bind_error_) {
    // Clearing the source makes its destructor return at once, so the statement is released or
    // finalized only once.
    other.stmt_ = nullptr;
    other.entry_ = nullptr;
}

Statement::~Statement() {
    if (stmt_ == nullptr) return;
    if (entry_ != nullptr) {
        // Reset and unbind come before release, so the next borrower finds neither a running query
        // nor old values.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        conn_->release(entry_);
    } else {
        sqlite3_finalize(stmt_);
    }
}

namespace {
// Keeps the earliest failure of a chain of binds; a later successful bind doesn't hide it.
int keep_first(int current, int rc) { return current != SQLITE_OK ? current : rc; }
}  // namespace

Statement& Statement::bind(int index, std::nullptr_t) {
    bind_error_ = keep_first(bind_error_, sqlite3_bind_null(stmt_, index));
    return *this;
}
Statement& Statement::bind(int index, std::int64_t value) {
    bind_error_ = keep_first(bind_error_, sqlite3_bind_int64(stmt_, index, value));
    return *this;
}
Statement& Statement::bind(int index, double value) {
    bind_error_ = keep_first(bind_error_, sqlite3_bind_double(stmt_, index, value));
    return *this;
}
Statement& Statement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
    // before step(). A view whose data pointer is null binds NULL.
    bind_error_ = keep_first(bind_error_, sqlite3_bind_text64(stmt_, index, value.data(), value.size(),
                                                              SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}
Statement& Statement::bind(int index, std::span<const std::uint8_t> blob) {
    bind_error_ = keep_first(bind_error_,
                             sqlite3_bind_blob64(stmt_, index, blob.data(), blob.size(), SQLITE_TRANSIENT));
    return *this;
}

expected<bool, DbError> Statement::step() {
    // After a failed bind the statement never runs, so it can't act on a missing value.
    if (bind_error_ != SQLITE_OK) return unexpected(conn_->last_error(bind_error_));
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The error is captured before the reset. Resetting ends the failed run but keeps the
    // bindings.
    DbError err = conn_->last_error(rc);
    sqlite3_reset(stmt_);
    return unexpected(std::move(err));
}

expected<std::uint64_t, DbError> Statement::execute() {
    for (;;) {
        auto r = step();
        if (!r) return unexpected(std::move(r).error());
        if (!*r) break;
    }
    // SQLite counts the latest completed INSERT, UPDATE or DELETE on the connection, so after a
    // SELECT this is still the count of an earlier write.
    return static_cast<std::uint64_t>(sqlite3_changes64(conn_->raw()));
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    bind_error_ = SQLITE_OK;
}

// ---- Connection ----

Connection::Connection(sqlite3* db, std::size_t capacity)
    : db_(db), capacity_(capacity), opened_at_(std::chrono::steady_clock::now()) {}

Connection::~Connection() {
    for (auto& e : lru_) sqlite3_finalize(e.stmt);
    sqlite3_close_v2(db_);
}

DbError Connection::last_error(int code) const {
    const char* msg = sqlite3_errmsg(db_);
    std::string text = msg != nullptr ? msg : sqlite3_errstr(code);
    // SQLite says "not an error" when the connection recorded no failure; the generic text for the
    // code then replaces it.
    if (text == "not an error" || text.empty()) text = sqlite3_errstr(code);
    return DbError::sqlite(code, std::move(text));
}

expected<std::unique_ptr<Connection>, DbError> Connection::open(const std::filesystem::path& path,
                                                                const ConnectOptions& options) {
    int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    flags |= options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    // SQLite rejects the create flag together with read-only, so read-only takes precedence.
    if (options.create && !options.read_only) flags |= SQLITE_OPEN_CREATE;
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        // A failed open can still yield a handle that must be closed; closing null does nothing.
        sqlite3_close_v2(db);
        return unexpected(DbError::sqlite(rc, std::move(msg)));
    }
    // From here the unique_ptr owns the handle, so each early return below closes it.
    std::unique_ptr<Connection> conn(new Connection(db, options.statement_cache_capacity));
    sqlite3_extended_result_codes(db, 1);
    if (options.untrusted) {
        // Before the schema is read: no schema-borne functions or virtual tables run with our rights,
        // and no statement can write to the file's structure directly.
        sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
        sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
        sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
        sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
        if (auto r = conn->execute_script("PRAGMA trusted_schema = OFF; PRAGMA cell_size_check = ON;"); !r) {
            return unexpected(r.error());
        }
    }
    if (!options.checkpoint_on_close) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count()));
    if (options.foreign_keys) {
        // SQLite keeps this setting per connection, not in the file, so it is set on each open.
        if (auto r = conn->execute_script("PRAGMA foreign_keys = ON;"); !r) return unexpected(r.error());
    }
    return conn;
}

expected<Statement, DbError> Connection::prepare_uncached(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &stmt, nullptr);
    if (rc != SQLITE_OK) return unexpected(last_error(rc));
    // Blank or comment-only SQL compiles successfully to a null statement, which is turned into an
    // error here.
    if (stmt == nullptr) return unexpected(DbError::invalid_data("empty SQL statement"));
    return Statement(this, stmt, nullptr);
}

expected<Statement, DbError> Connection::prepare(std::string_view sql) {
    if (capacity_ == 0) return prepare_uncached(sql);
    std::string key(sql);
    if (auto it = cache_.find(key); it != cache_.end()) {
        // Two handles on one sqlite3_stmt would disturb each other's cursor and bindings, so a
        // second user gets its own.
        if (it->second->in_use) return prepare_uncached(sql);
        // Splicing relinks the node without moving it, so the map's iterators and the entry
        // pointers held by statements stay valid.
        lru_.splice(lru_.begin(), lru_, it->second);
        it->second->in_use = true;
        return Statement(this, it->second->stmt, &*it->second);
    }
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) return unexpected(last_error(rc));
    if (stmt == nullptr) return unexpected(DbError::invalid_data("empty SQL statement"));
    // Make room: drop the least recently used statements that nobody holds.
    for (auto it = lru_.end(); cache_.size() >= capacity_ && it != lru_.begin();) {
        --it;
        if (it->in_use) continue;
        sqlite3_finalize(it->stmt);
        // The map entry goes first because its key is read from the list node. With capacity 2, an
        // idle A at the front and a borrowed B at the back, the walk skips B, drops A and stops at
        // size 1.
        cache_.erase(it->sql);
        it = lru_.erase(it);
    }
    // Every cached entry is borrowed, so the new statement is owned by its handle and the cache
    // doesn't grow.
    if (cache_.size() >= capacity_) return Statement(this, stmt, nullptr);
    lru_.push_front(detail::CacheEntry{key, stmt, true});
    cache_.emplace(std::move(key), lru_.begin());
    return Statement(this, stmt, &lru_.front());
}

void Connection::release(detail::CacheEntry* entry) { entry->in_use = false; }

expected<void, DbError> Connection::execute_script(std::string_view sql) {
    // sqlite3_exec needs a terminated string, which a string_view doesn't guarantee. It stops at
    // the first failing statement; earlier ones keep their effect unless a transaction undoes
    // them.
    std::string text(sql);
    char* err = nullptr;
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err != nullptr ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        return unexpected(DbError::sqlite(sqlite3_extended_errcode(db_), std::move(msg)));
    }
    return {};
}

// ---- Transaction ----

expected<Transaction, DbError> Transaction::begin(Connection& conn, Mode mode) {
    // Immediate takes the write lock now, so contention shows up here and not at the first write.
    auto r = conn.execute_script(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
    if (!r) return unexpected(r.error());
    return Transaction(conn);
}

Transaction::~Transaction() {
    if (open_) (void)rollback();
}

expected<void, DbError> Transaction::commit() {
    if (!open_) return unexpected(DbError::invalid_data("transaction already finished"));
    auto r = conn_->execute_script("COMMIT");
    if (!r) return r;  // still open: the destructor rolls it back
    open_ = false;
    return {};
}

expected<void, DbError> Transaction::rollback() {
    if (!open_) return {};
    // Cleared first, so the destructor doesn't try again if ROLLBACK fails.
    open_ = false;
    // Some errors, such as a full disk, can make SQLite end the transaction itself; a ROLLBACK
    // would then fail.
    if (sqlite3_get_autocommit(conn_->raw()) != 0) return {};  // SQLite already rolled it back
    return conn_->execute_script("ROLLBACK");
}

}  // namespace qv::database
