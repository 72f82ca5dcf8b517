#include "database/checkpointer.hpp"

#include <algorithm>

#include "util/log.hpp"

namespace qv::database {
namespace {
constexpr const char* TARGET = CHECKPOINT_LOG_TARGET;
using Clock = std::chrono::steady_clock;
}  // namespace

WalCheckpointer::WalCheckpointer(std::shared_ptr<Pool> pool, CheckpointOptions options)
    : pool_(std::move(pool)), options_(options) {}

std::shared_ptr<WalCheckpointer> WalCheckpointer::start(std::shared_ptr<Pool> pool,
                                                        CheckpointOptions options) {
    std::shared_ptr<WalCheckpointer> self(new WalCheckpointer(std::move(pool), options));
    self->pool_->set_commit_listener([weak = std::weak_ptr<WalCheckpointer>(self)] {
        if (auto s = weak.lock()) s->committed();
    });
    self->thread_ = std::thread([raw = self.get()] { raw->run(); });
    return self;
}

WalCheckpointer::~WalCheckpointer() { stop(); }

void WalCheckpointer::committed() {
    {
        std::lock_guard lock(mutex_);
        dirty_ = true;
        last_commit_ = Clock::now();
    }
    wake_.notify_one();
}

void WalCheckpointer::stop() {
    pool_->set_commit_listener({});
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    // The thread holds no reference of its own, so the last owner is never that thread.
    if (thread_.joinable()) thread_.join();
}

std::uint64_t WalCheckpointer::complete_checkpoints() const {
    std::lock_guard lock(mutex_);
    return complete_;
}

std::uint64_t WalCheckpointer::put_off_checkpoints() const {
    std::lock_guard lock(mutex_);
    return put_off_;
}

bool WalCheckpointer::checkpoint_once() {
    auto conn = pool_->acquire(options_.acquire_limit);
    if (!conn) {
        log::debug(TARGET, "No connection for a checkpoint: {}", conn.error().to_string());
        return false;
    }
    int in_log = 0;
    int copied = 0;
    const int rc =
        sqlite3_wal_checkpoint_v2(conn->get().raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &in_log, &copied);
    if (rc != SQLITE_OK) {
        log::warn(TARGET, "Checkpoint of the write-ahead log failed: {}",
                  conn->get().last_error(rc).to_string());
        return false;
    }
    // A database that is not in write-ahead-log mode reports -1: nothing to copy.
    if (in_log <= 0) return true;
    if (copied < in_log) return false;
    // Everything is in the file: empty the log too, so that a log cut or half lost after a crash
    // can never lay its older pages over the newer file. Only when nobody has to wait for it: a
    // reader or writer in the way is not waited for (the next round tries again).
    sqlite3* db = conn->get().raw();
    sqlite3_busy_timeout(db, 0);
    const int emptied = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_timeout(db, static_cast<int>(pool_->options().busy_timeout.count()));
    if (emptied == SQLITE_OK) return true;
    if ((emptied & 0xff) != SQLITE_BUSY)
        log::warn(TARGET, "Emptying the write-ahead log failed: {}",
                  conn->get().last_error(emptied).to_string());
    return false;
}

void WalCheckpointer::run() {
    std::unique_lock lock(mutex_);
    auto retry = options_.first_retry;
    while (!stopping_) {
        if (!dirty_) {
            wake_.wait(lock, [&] { return stopping_ || dirty_; });
            continue;
        }
        // Let a burst of commits (a meeting saved with its lines) settle before copying.
        const auto due = last_commit_ + options_.settle;
        if (Clock::now() < due) {
            wake_.wait_until(lock, due, [&] { return stopping_; });
            continue;
        }
        dirty_ = false;
        lock.unlock();
        const bool whole = checkpoint_once();
        lock.lock();
        if (whole) {
            ++complete_;
            retry = options_.first_retry;
            continue;
        }
        // Put off: try again soon, then less often while it keeps falling short, or as soon as
        // another commit comes.
        ++put_off_;
        const auto wait = std::min(retry, options_.idle_retry);
        retry = std::min(retry * 2, options_.idle_retry);
        if (wake_.wait_for(lock, wait, [&] { return stopping_ || dirty_; })) continue;
        dirty_ = true;
        last_commit_ = Clock::now() - options_.settle;
    }
}

}  // namespace qv::database
