#pragma once
// The connection pool over the database file. Up to `max_connections` connections run at once; a
// caller waits at most `acquire_timeout` for one. Idle connections are closed after `idle_timeout`,
// any connection after `max_lifetime`, and each one is tested before it is handed out. Every
// connection enforces foreign keys, waits `busy_timeout` on a locked database and caches prepared
// statements. The pool never creates the file and sets no journal mode: the file keeps its own.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "database/error.hpp"
#include "database/sqlite.hpp"
#include "util/expected.hpp"

namespace qv::database {

struct PoolOptions {
    std::size_t max_connections = 10;
    std::chrono::milliseconds acquire_timeout{30'000};
    std::chrono::milliseconds idle_timeout{10 * 60'000};
    std::chrono::milliseconds max_lifetime{30 * 60'000};
    bool test_before_acquire = true;
    std::chrono::milliseconds busy_timeout{5'000};
    bool foreign_keys = true;
    std::size_t statement_cache_capacity = 100;
};

class Pool;

// A connection borrowed from the pool; it goes back when this handle is dropped. A transaction left
// open on it is rolled back on return.
class PooledConnection {
public:
    PooledConnection(PooledConnection&&) noexcept = default;
    PooledConnection& operator=(PooledConnection&& other) noexcept;
    ~PooledConnection();

    Connection& operator*() { return *conn_; }
    Connection* operator->() { return conn_.get(); }
    Connection& get() { return *conn_; }

private:
    friend class Pool;
    struct Shared;
    PooledConnection(std::shared_ptr<Shared> shared, std::unique_ptr<Connection> conn)
        : shared_(std::move(shared)), conn_(std::move(conn)) {}
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<Connection> conn_;
};

class Pool {
public:
    // Opens the pool over an existing file: one connection is opened and handed back at once, to
    // prove that the file opens.
    static expected<std::shared_ptr<Pool>, DbError> open(const std::filesystem::path& path,
                                                         PoolOptions options = {});
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    expected<PooledConnection, DbError> acquire();
    // acquire() that waits at most `limit` for a connection instead of the pool's own time-out.
    expected<PooledConnection, DbError> acquire(std::chrono::milliseconds limit);

    // Called after every transaction committed on any connection of the pool, on the committing
    // thread, with no lock of the pool held: it must only take note and return. Replaces SQLite's
    // own checkpoint after 1,000 pages, so whoever listens keeps the database file current. An
    // empty function stops the calls.
    void set_commit_listener(std::function<void()> listener);

    // No new connection is handed out, idle ones are closed, and the call waits until every
    // connection in use has come back and been closed, or at most `limit` when one is given (a
    // connection that comes back later is closed then). True when none is left open. Idempotent.
    bool close(std::optional<std::chrono::milliseconds> limit = std::nullopt);
    bool is_closed() const;

    const std::filesystem::path& path() const { return path_; }
    const PoolOptions& options() const { return options_; }
    // Unique among the pools of this process, even after one is gone: what remembers something of a
    // pool's database can tell its pool from a later one at the same address.
    std::uint64_t serial() const { return serial_; }
    // Connections open now (idle and in use); for diagnostics and tests.
    std::size_t size() const;
    std::size_t idle_count() const;

private:
    Pool(std::filesystem::path path, PoolOptions options);
    expected<std::unique_ptr<Connection>, DbError> connect() const;
    void reap_loop();
    static int on_wal_commit(void* arg, sqlite3* db, const char* name, int pages);

    std::filesystem::path path_;
    std::uint64_t serial_;
    PoolOptions options_;
    std::shared_ptr<PooledConnection::Shared> shared_;
    std::thread reaper_;  // closes idle and expired connections; joined by close()
};

// State shared by the pool and the connections it lent out. `mutex` guards everything below it.
struct PooledConnection::Shared {
    struct Idle {
        std::unique_ptr<Connection> conn;
        std::chrono::steady_clock::time_point since;
    };
    std::mutex mutex;
    std::condition_variable changed;  // a connection came back, a slot was freed, or the pool closed
    std::vector<Idle> idle;           // most recently returned last
    std::size_t open = 0;             // idle + in use + being opened
    bool closed = false;
    std::chrono::milliseconds max_lifetime{0};
    std::mutex listener_mutex;              // guards commit_listener, apart from `mutex`
    std::function<void()> commit_listener;  // see Pool::set_commit_listener

    void give_back(std::unique_ptr<Connection> conn);
};

}  // namespace qv::database
