#pragma once
// The process-wide engine lifecycle lock: at most one local-AI job (a model download, load,
// validation or deletion, a batch transcription, a local summary, a recording start) runs at a time.
//
// The lock is fair: waiters are served in the order they began to wait, and a release hands the lock
// straight to the first waiter, so a non-waiting attempt fails while the lock is held or anyone is
// queued. Holding an EngineLifecycleGuard means holding the lock; destroying it releases the lock
// (there is no other way to release it, so a holder that fails or returns early never leaves it held).
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "util/expected.hpp"

namespace qv::audio {

namespace transcription {
class Recognizer;
}

inline constexpr const char* ENGINE_BUSY_MESSAGE =
    "Local AI engine is busy. Wait for the current model download, transcription or summary job, or "
    "cancel it, then retry.";
inline constexpr const char* RECORDING_ACTIVE_MESSAGE =
    "Stop the active recording before starting another local AI job.";

// True while a recording session is committed; set by the recording start, cleared by the stop.
extern std::atomic<bool> IS_RECORDING;
// True while a re-transcription (Enhance) owns the feature; speaker identification checks it.
extern std::atomic<bool> RETRANSCRIPTION_IN_PROGRESS;

class EngineLifecycleLock;

// Movable, not copyable. Owns a reference to the lock, so it may be handed to another thread.
class EngineLifecycleGuard {
public:
    EngineLifecycleGuard() = default;  // holds nothing
    EngineLifecycleGuard(EngineLifecycleGuard&& other) noexcept = default;
    EngineLifecycleGuard& operator=(EngineLifecycleGuard&& other) noexcept;
    EngineLifecycleGuard(const EngineLifecycleGuard&) = delete;
    EngineLifecycleGuard& operator=(const EngineLifecycleGuard&) = delete;
    ~EngineLifecycleGuard();

    bool holds_lock() const { return lock_ != nullptr; }

private:
    friend class EngineLifecycleLock;
    explicit EngineLifecycleGuard(std::shared_ptr<EngineLifecycleLock> lock) : lock_(std::move(lock)) {}
    void release();
    std::shared_ptr<EngineLifecycleLock> lock_;
};

// A fair mutex without data. The process has one (engine_lifecycle_lock()); tests may build their own.
class EngineLifecycleLock : public std::enable_shared_from_this<EngineLifecycleLock> {
public:
    static std::shared_ptr<EngineLifecycleLock> create();
    ~EngineLifecycleLock();

    // Waits without limit, in arrival order.
    EngineLifecycleGuard acquire();
    // Fails at once when the lock is held or a waiter is queued.
    qv::expected<EngineLifecycleGuard, std::string> try_acquire();
    // For tests and diagnostics: how many callers wait right now.
    std::size_t waiting() const;

private:
    EngineLifecycleLock();
    friend class EngineLifecycleGuard;
    void unlock();
    struct State;
    std::unique_ptr<State> state_;
};

// The process-wide lock, created on first use.
std::shared_ptr<EngineLifecycleLock> engine_lifecycle_lock();

// The three ways of taking the process-wide lock.
qv::expected<EngineLifecycleGuard, std::string> try_acquire_engine_lifecycle_lock();
// Also refuses (and lets the lock go again) while IS_RECORDING is set.
qv::expected<EngineLifecycleGuard, std::string> try_acquire_batch_engine_lock();
EngineLifecycleGuard acquire_engine_lifecycle_lock();

// Where unload_engine_after_batch finds a local engine: the lookup of an engine id's process-wide
// slot, installed by the program (it copies the handle out of the slot; null while it is empty or
// for an unknown id).
using BatchEngineLookup =
    std::function<std::shared_ptr<transcription::Recognizer>(const std::string& engine_id)>;
void install_batch_engine_lookup(BatchEngineLookup lookup);

// Frees the model of the engine `engine_id` after a batch job, unless a recording has started
// since: waits for the lock, then, with no recording, unloads the slot's engine. The caller must
// have destroyed its own guard first.
void unload_engine_after_batch(const std::string& engine_id);

}  // namespace qv::audio
