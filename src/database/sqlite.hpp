#pragma once
// Thin RAII layer over libsqlite3. A Connection is used by one thread at a time (the pool hands it out);
// statements are prepared from fixed SQL texts and every value is bound, never spliced into the text.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "database/error.hpp"
#include "util/expected.hpp"

namespace qv::database {

class Connection;

namespace detail {
struct CacheEntry {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
};
}  // namespace detail

// One result row of a statement that has just stepped onto a row. Valid until the statement steps
// again or is released. Columns are looked up by name.
class Row {
public:
    explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

    int column_count() const { return sqlite3_column_count(stmt_); }
    std::optional<int> index_of(std::string_view name) const;
    // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
    int type(int index) const { return sqlite3_column_type(stmt_, index); }
    std::int64_t int64(int index) const { return sqlite3_column_int64(stmt_, index); }
    double real(int index) const { return sqlite3_column_double(stmt_, index); }
    std::string text(int index) const;
    std::vector<std::uint8_t> blob(int index) const;

private:
    sqlite3_stmt* stmt_;
};

// A prepared statement, either borrowed from its connection's cache (returned, reset and unbound
// when this handle goes) or owned (finalised when it goes).
class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    ~Statement();

    // Binding is 1-based, as in SQL ($1, ?1). Errors surface at the next step().
    Statement& bind(int index, std::nullptr_t);
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, std::span<const std::uint8_t> blob);
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        if (value) return bind(index, *value);
        return bind(index, nullptr);
    }
    // Binds the arguments to $1, $2, ... in order.
    template <class... Args>
    Statement& bind_all(const Args&... args) {
        int i = 0;
        (bind(++i, args), ...);
        return *this;
    }

    // Steps once: true when a row is ready (read it with row()), false when the statement is done.
    expected<bool, DbError> step();
    // Runs to completion; the number of rows changed by the statement.
    expected<std::uint64_t, DbError> execute();
    Row row() const { return Row(stmt_); }
    void reset();

private:
    friend class Connection;
    using CacheEntry = detail::CacheEntry;
    Statement(Connection* conn, sqlite3_stmt* stmt, CacheEntry* entry)
        : conn_(conn), stmt_(stmt), entry_(entry) {}

    Connection* conn_;
    sqlite3_stmt* stmt_;
    CacheEntry* entry_;  // null when owned
    int bind_error_ = SQLITE_OK;
};

struct ConnectOptions {
    bool read_only = false;
    bool create = false;  // create the file when missing
    std::chrono::milliseconds busy_timeout{5000};
    bool foreign_keys = true;
    std::size_t statement_cache_capacity = 100;
    // For files the program did not make: SQLite's defensive mode and trusted_schema off.
    bool untrusted = false;
    // When false, closing the last connection leaves the write-ahead log and its index as they are
    // instead of checkpointing them into the file.
    bool checkpoint_on_close = true;
};

class Connection {
public:
    static expected<std::unique_ptr<Connection>, DbError> open(const std::filesystem::path& path,
                                                               const ConnectOptions& options);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* raw() const { return db_; }

    // A statement from the cache (prepared once per SQL text, at most `capacity` kept, least recently
    // used dropped first). A text already in use on this connection gets a fresh owned statement.
    expected<Statement, DbError> prepare(std::string_view sql);
    // A statement that is not cached.
    expected<Statement, DbError> prepare_uncached(std::string_view sql);
    // Runs a script of statements without parameters (migrations, pragmas, BEGIN/COMMIT).
    expected<void, DbError> execute_script(std::string_view sql);
    std::size_t cached_statements() const { return cache_.size(); }

    // The last error of this connection as a DbError.
    DbError last_error(int code) const;

    std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }

private:
    Connection(sqlite3* db, std::size_t capacity);
    friend class Statement;
    void release(detail::CacheEntry* entry);

    sqlite3* db_;
    std::size_t capacity_;
    std::chrono::steady_clock::time_point opened_at_;
    std::list<detail::CacheEntry> lru_;  // front = most recently used
    std::unordered_map<std::string, std::list<detail::CacheEntry>::iterator> cache_;
};

// A transaction on one connection: rolled back when dropped without commit().
class Transaction {
public:
    enum class Mode { Deferred, Immediate };
    static expected<Transaction, DbError> begin(Connection& conn, Mode mode = Mode::Immediate);
    Transaction(Transaction&& other) noexcept : conn_(other.conn_), open_(other.open_) {
        other.open_ = false;
    }
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    expected<void, DbError> commit();
    expected<void, DbError> rollback();
    Connection& connection() { return *conn_; }

private:
    explicit Transaction(Connection& conn) : conn_(&conn), open_(true) {}
    Connection* conn_;
    bool open_;
};

}  // namespace qv::database
