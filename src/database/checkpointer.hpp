#pragma once
// WalCheckpointer keeps the database file current while the program runs, so that the meetings
// saved do not live only in the write-ahead log (a log that is lost, cut or damaged after a crash
// would take them along).
//
// After each commit the pool reports (Pool::set_commit_listener), and once more when the commits
// have settled for `settle`, it runs a passive checkpoint on a thread of its own: it copies what the
// log holds into the database file without waiting for, or blocking, any reader or writer. Once all
// of it is in the file, the log is emptied when that needs no wait either, so that the log never
// holds pages older than the file's (a cut log would otherwise lay them over the file). A
// checkpoint that could not finish (a reader still on an older snapshot, a busy file, no free
// connection in time) is tried again after `first_retry`, then at twice the last wait each time it
// still falls short, at most every `idle_retry`, while nothing else happens: a commit put off by a
// moment's contention reaches the file a moment later, and a reader that keeps its snapshot for
// long costs a try every `idle_retry`. No caller ever waits for it; stop() ends the thread, waiting
// at most for one checkpoint in progress.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "database/pool.hpp"

namespace qv::database {

inline constexpr const char* CHECKPOINT_LOG_TARGET = "app_lib::database::checkpoint";

struct CheckpointOptions {
    std::chrono::milliseconds settle{250};
    std::chrono::milliseconds first_retry{1'000};
    std::chrono::milliseconds idle_retry{30'000};
    // How long a checkpoint waits for a free connection before it is put off until the next round.
    std::chrono::milliseconds acquire_limit{2'000};
};

class WalCheckpointer : public std::enable_shared_from_this<WalCheckpointer> {
public:
    // Starts the thread and listens to `pool`'s commits; a first checkpoint folds in whatever log
    // the opening found.
    static std::shared_ptr<WalCheckpointer> start(std::shared_ptr<Pool> pool, CheckpointOptions options = {});
    ~WalCheckpointer();
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

    // A transaction was committed: a checkpoint follows once commits settle. Never blocks.
    void committed();
    // Stops listening and ends the thread. Idempotent.
    void stop();
    // Checkpoints that copied the whole log into the database file so far.
    std::uint64_t complete_checkpoints() const;
    // Checkpoints that fell short of it so far.
    std::uint64_t put_off_checkpoints() const;

private:
    WalCheckpointer(std::shared_ptr<Pool> pool, CheckpointOptions options);
    void run();
    // One passive checkpoint: true when the log is wholly in the database file.
    bool checkpoint_once();

    std::shared_ptr<Pool> pool_;
    CheckpointOptions options_;
    mutable std::mutex mutex_;  // guards the fields below
    std::condition_variable wake_;
    bool dirty_ = true;  // commits since the last complete checkpoint began
    bool stopping_ = false;
    std::uint64_t complete_ = 0;
    std::uint64_t put_off_ = 0;
    std::chrono::steady_clock::time_point last_commit_{};
    std::thread thread_;
};

}  // namespace qv::database
