/*
 * Implements a mutex with a ticket queue and the wrappers that apply it to the process-wide engine
 * lock. A caller gets the lock at once when it is free and nobody queues, or waits in acquire()
 * until unlock() passes it on with held still set. The guard it receives gives the lock back on
 * destruction. The batch helpers read the recording flag after taking the lock, both before a job
 * starts and before its engine is unloaded.
 */
#include "audio/engine_lifecycle_lock.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "audio/transcription/transcription_engine.hpp"
#include "util/log.hpp"

namespace qv::audio {

std::atomic<bool> IS_RECORDING{false};
std::atomic<bool> RETRANSCRIPTION_IN_PROGRESS{false};

namespace {
std::mutex BATCH_ENGINE_LOOKUPS_MUTEX;
BatchEngineLookup BATCH_ENGINE_LOOKUP;  // guarded by BATCH_ENGINE_LOOKUPS_MUTEX
}  // namespace

struct EngineLifecycleLock::State {
    mutable std::mutex mutex;  // guards every field below
    std::condition_variable turn;
    bool held = false;
    // Tickets: waiters take next_ticket; the lock passes to serving. A waiter owns the lock when
    // serving equals its ticket.
    std::uint64_t next_ticket = 0;
    std::uint64_t serving = 0;
    std::size_t queued = 0;
};

EngineLifecycleLock::EngineLifecycleLock() : state_(std::make_unique<State>()) {}
EngineLifecycleLock::~EngineLifecycleLock() = default;

std::shared_ptr<EngineLifecycleLock> EngineLifecycleLock::create() {
    // std::make_shared cannot reach the private constructor. A shared_ptr must own the object,
    // because shared_from_this() in the acquire paths throws otherwise.
    return std::shared_ptr<EngineLifecycleLock>(new EngineLifecycleLock());
}

EngineLifecycleGuard EngineLifecycleLock::acquire() {
    std::unique_lock lock(state_->mutex);
    if (!state_->held && state_->queued == 0) {
        state_->held = true;
        return EngineLifecycleGuard(shared_from_this());
    }
    const std::uint64_t ticket = state_->next_ticket++;
    ++state_->queued;
    // serving counts hand-overs, so ticket n is due once serving reaches n + 1: the first waiter
    // takes ticket 0 and proceeds when unlock() raises serving from 0 to 1. Spurious wake-ups and
    // those for another ticket fail this test and wait again.
    state_->turn.wait(lock, [&] { return state_->serving == ticket + 1 && state_->held; });
    // unlock() has already marked the lock held on our behalf (a direct hand-over).
    return EngineLifecycleGuard(shared_from_this());
}

qv::expected<EngineLifecycleGuard, std::string> EngineLifecycleLock::try_acquire() {
    std::lock_guard lock(state_->mutex);
    if (state_->held || state_->queued > 0) return qv::unexpected(std::string(ENGINE_BUSY_MESSAGE));
    state_->held = true;
    return EngineLifecycleGuard(shared_from_this());
}

std::size_t EngineLifecycleLock::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->queued;
}

void EngineLifecycleLock::unlock() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->queued > 0) {
            // Hand over: the lock stays held and belongs to the oldest waiter.
            --state_->queued;
            ++state_->serving;
        } else {
            state_->held = false;
        }
    }
    // Waiters share one condition variable but wait for different tickets, so notifying just one
    // could wake the wrong thread and leave the new owner asleep.
    state_->turn.notify_all();
}

EngineLifecycleGuard& EngineLifecycleGuard::operator=(EngineLifecycleGuard&& other) noexcept {
    if (this != &other) {
        // A lock already held here is let go first, so assigning an empty guard releases early.
        release();
        lock_ = std::move(other.lock_);
    }
    return *this;
}

EngineLifecycleGuard::~EngineLifecycleGuard() { release(); }

void EngineLifecycleGuard::release() {
    // Moving the pointer out empties the guard, so a second release does nothing; the local
    // reference keeps the lock object alive until unlock() returns.
    if (auto lock = std::move(lock_)) lock->unlock();
}

std::shared_ptr<EngineLifecycleLock> engine_lifecycle_lock() {
    static const std::shared_ptr<EngineLifecycleLock> lock = EngineLifecycleLock::create();
    return lock;
}

qv::expected<EngineLifecycleGuard, std::string> try_acquire_engine_lifecycle_lock() {
    return engine_lifecycle_lock()->try_acquire();
}

qv::expected<EngineLifecycleGuard, std::string> try_acquire_batch_engine_lock() {
    auto guard = engine_lifecycle_lock()->try_acquire();
    if (!guard) return guard;
    if (IS_RECORDING.load(std::memory_order_seq_cst)) {
        // Destroying the guard frees the lock before the refusal is returned.
        return qv::unexpected(std::string(RECORDING_ACTIVE_MESSAGE));
    }
    return guard;
}

EngineLifecycleGuard acquire_engine_lifecycle_lock() { return engine_lifecycle_lock()->acquire(); }

void install_batch_engine_lookup(BatchEngineLookup lookup) {
    std::lock_guard lock(BATCH_ENGINE_LOOKUPS_MUTEX);
    BATCH_ENGINE_LOOKUP = std::move(lookup);
}

void unload_engine_after_batch(const std::string& engine_id) {
    EngineLifecycleGuard guard = acquire_engine_lifecycle_lock();
    if (IS_RECORDING.load(std::memory_order_seq_cst)) {
        qv::log::info("app_lib::audio::common", "Skipping model unload after batch: recording in progress");
        return;
    }
    BatchEngineLookup lookup;
    {
        std::lock_guard lock(BATCH_ENGINE_LOOKUPS_MUTEX);
        // Copied so that the lookup runs outside this mutex and a concurrent install cannot
        // replace it mid-call.
        lookup = BATCH_ENGINE_LOOKUP;
    }
    if (!lookup) return;
    if (auto engine = lookup(engine_id)) engine->unload();
}

}  // namespace qv::audio
