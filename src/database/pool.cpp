/*
 * Lends a bounded number of SQLite connections and takes them back. Pool and lent handles share
 * one block of state, so a connection can be returned after its pool is gone. The open count in it
 * covers idle and lent connections and the slots of those being opened. One condition variable
 * announces returned connections, freed slots and closing to waiting borrowers, the background
 * reaper and a close in progress. Connections are opened, tested and closed outside the mutex, so
 * a slow file does not hold up other threads.
 */
#include "database/pool.hpp"

#include <algorithm>
#include <atomic>

namespace qv::database {
namespace {
std::uint64_t next_serial() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}
}  // namespace

using Clock = std::chrono::steady_clock;

// SQLite's hook after a commit in write-ahead-log mode; `arg` is the pool's shared state, which
// outlives every connection.
int Pool::on_wal_commit(void* arg, sqlite3*, const char*, int) {
    auto* shared = static_cast<PooledConnection::Shared*>(arg);
    std::function<void()> listener;
    {
        std::lock_guard lock(shared->listener_mutex);
        // Copied so that the call happens without the lock and the listener may itself set
        // another. The copy can still run after a replacement, so what it captures must stay
        // alive.
        listener = shared->commit_listener;
    }
    if (listener) listener();
    return SQLITE_OK;
}

void PooledConnection::Shared::give_back(std::unique_ptr<Connection> conn) {
    if (sqlite3_get_autocommit(conn->raw()) == 0) {
        // A caller left a transaction open (an error path): never hand it to the next one.
        (void)conn->execute_script("ROLLBACK");
    }
    std::unique_ptr<Connection> to_close;
    {
        std::lock_guard lock(mutex);
        // Idle time starts only now, so just the lifetime is judged: with a limit of 30 minutes, a
        // connection opened 31 minutes ago is closed.
        if (closed || Clock::now() - conn->opened_at() >= max_lifetime) {
            to_close = std::move(conn);
            --open;
        } else {
            idle.push_back(Idle{std::move(conn), Clock::now()});
        }
    }
    to_close.reset();
    changed.notify_all();
}

PooledConnection::~PooledConnection() {
    if (conn_ && shared_) shared_->give_back(std::move(conn_));
}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
    if (this != &other) {
        if (conn_ && shared_) shared_->give_back(std::move(conn_));  // the one replaced goes back first
        shared_ = std::move(other.shared_);
        conn_ = std::move(other.conn_);
    }
    return *this;
}

Pool::Pool(std::filesystem::path path, PoolOptions options)
    : path_(std::move(path)),
      serial_(next_serial()),
      options_(options),
      shared_(std::make_shared<PooledConnection::Shared>()) {
    // give_back() may need the limit when the pool is gone, so the shared state has its own copy.
    shared_->max_lifetime = options_.max_lifetime;
}

expected<std::unique_ptr<Connection>, DbError> Pool::connect() const {
    ConnectOptions c;
    c.busy_timeout = options_.busy_timeout;
    c.foreign_keys = options_.foreign_keys;
    c.statement_cache_capacity = options_.statement_cache_capacity;
    // A failed open must leave the side files as they were, so the recovery can copy them to
    // quarantine; the exit clean-up checkpoints explicitly.
    c.checkpoint_on_close = false;
    auto conn = Connection::open(path_, c);
    // SQLite has one such hook per connection and uses it for its automatic checkpoint, so
    // installing ours turns that off.
    if (conn) sqlite3_wal_hook((*conn)->raw(), on_wal_commit, shared_.get());
    return conn;
}

void Pool::set_commit_listener(std::function<void()> listener) {
    std::lock_guard lock(shared_->listener_mutex);
    shared_->commit_listener = std::move(listener);
}

expected<PooledConnection, DbError> Pool::acquire() { return acquire(options_.acquire_timeout); }

expected<std::shared_ptr<Pool>, DbError> Pool::open(const std::filesystem::path& path, PoolOptions options) {
    std::shared_ptr<Pool> pool(new Pool(path, options));
    {
        auto first = pool->acquire();
        if (!first) return unexpected(std::move(first).error());
        // Reading the schema proves the file is a database SQLite can use.
        auto probe = first->get().execute_script("SELECT count(*) FROM sqlite_master;");
        if (!probe) return unexpected(probe.error());
    }
    // The thread gets a raw pointer because a shared one would keep the pool alive, and the
    // destructor that stops the thread would not run.
    pool->reaper_ = std::thread([p = pool.get()] { p->reap_loop(); });
    return pool;
}

// Connections still lent out close when they come back (they keep the shared state alive).
Pool::~Pool() { close(std::chrono::milliseconds(0)); }

expected<PooledConnection, DbError> Pool::acquire(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::unique_lock lock(shared_->mutex);
    for (;;) {
        if (shared_->closed) return unexpected(DbError{DbErrorKind::PoolClosed, {}, 0});
        while (!shared_->idle.empty()) {
            // The latest returned goes out first, so surplus connections age at the front until
            // they expire.
            auto entry = std::move(shared_->idle.back());
            shared_->idle.pop_back();
            const auto now = Clock::now();
            const bool expired = now - entry.conn->opened_at() >= options_.max_lifetime ||
                                 now - entry.since >= options_.idle_timeout;
            lock.unlock();
            bool usable = !expired;
            if (usable && options_.test_before_acquire) {
                usable = entry.conn->execute_script("SELECT 1;").has_value();
            }
            if (usable) return PooledConnection(shared_, std::move(entry.conn));
            // Closed before its slot is given up, so no replacement is opened while this one still
            // exists.
            entry.conn.reset();
            lock.lock();
            --shared_->open;
            shared_->changed.notify_all();
            if (shared_->closed) return unexpected(DbError{DbErrorKind::PoolClosed, {}, 0});
        }
        if (shared_->open < options_.max_connections) {
            // The slot is taken before the lock is let go: with a maximum of 5 and 4 open, a
            // second caller sees 5 and waits instead of opening a sixth.
            ++shared_->open;
            lock.unlock();
            auto conn = connect();
            if (!conn) {
                lock.lock();
                --shared_->open;
                shared_->changed.notify_all();
                return unexpected(std::move(conn).error());
            }
            return PooledConnection(shared_, std::move(*conn));
        }
        // After a timeout the loop still goes round if a connection or a slot is there. The limit
        // bounds only this waiting, not connect() or the test query.
        if (shared_->changed.wait_until(lock, deadline) == std::cv_status::timeout && shared_->idle.empty() &&
            shared_->open >= options_.max_connections) {
            return unexpected(DbError{DbErrorKind::PoolTimeout, {}, 0});
        }
    }
}

void Pool::reap_loop() {
    // A quarter of the shorter limit, at least 10 ms: limits of 20 s and 60 s give 5 s.
    const auto period =
        std::max(std::chrono::milliseconds(10), std::min(options_.idle_timeout, options_.max_lifetime) / 4);
    std::unique_lock lock(shared_->mutex);
    while (!shared_->closed) {
        shared_->changed.wait_for(lock, period);
        if (shared_->closed) break;
        const auto now = Clock::now();
        std::vector<std::unique_ptr<Connection>> expired;
        auto& idle = shared_->idle;
        for (auto it = idle.begin(); it != idle.end();) {
            if (now - it->since >= options_.idle_timeout ||
                now - it->conn->opened_at() >= options_.max_lifetime) {
                expired.push_back(std::move(it->conn));
                it = idle.erase(it);
                --shared_->open;
            } else {
                ++it;
            }
        }
        if (expired.empty()) continue;
        lock.unlock();
        expired.clear();
        shared_->changed.notify_all();
        lock.lock();
    }
}

bool Pool::close(std::optional<std::chrono::milliseconds> limit) {
    std::vector<PooledConnection::Shared::Idle> idle;
    {
        std::unique_lock lock(shared_->mutex);
        shared_->closed = true;
        idle.swap(shared_->idle);
        // Lent connections stay in the count: with 5 open and 2 idle, 3 remain to be waited for.
        shared_->open -= idle.size();
    }
    shared_->changed.notify_all();
    idle.clear();
    // Joined without holding the mutex, which the reaper needs to see `closed` and leave.
    if (reaper_.joinable()) reaper_.join();
    std::unique_lock lock(shared_->mutex);
    auto none_open = [&] { return shared_->open == 0; };
    // A thread that still holds a connection must not call this without a limit: it would wait for
    // itself.
    if (!limit) {
        shared_->changed.wait(lock, none_open);
        return true;
    }
    return shared_->changed.wait_for(lock, *limit, none_open);
}

bool Pool::is_closed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->closed;
}

std::size_t Pool::size() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->open;
}

std::size_t Pool::idle_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->idle.size();
}

}  // namespace qv::database
