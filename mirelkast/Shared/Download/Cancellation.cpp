/*
 * Keeps a per-thread pointer to the current token, which the Task functions poll or wait on and
 * which scopes swap in and restore in nested order.
 */
#include "Shared/Download/Cancellation.hpp"

#include <chrono>
#include <thread>

#include "Shared/Download/DownloadTypes.hpp"

namespace mirelkast {

namespace {
thread_local const CancellationToken* CURRENT = nullptr;
}

void CancellationToken::cancel() {
    {
        // Setting the flag under the mutex keeps a waiter from testing it just before the change
        // and then sleeping through the notification.
        std::lock_guard lock(mutex_);
        cancelled_.store(true);
    }
    cv_.notify_all();
}

bool CancellationToken::waitFor(double seconds) const {
    std::unique_lock lock(mutex_);
    return !cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return cancelled_.load(); });
}

CancellationScope::CancellationScope(const CancellationToken& token) : previous_(CURRENT) {
    CURRENT = &token;
}

CancellationScope::~CancellationScope() { CURRENT = previous_; }

namespace Task {

bool isCancelled() { return CURRENT != nullptr && CURRENT->isCancelled(); }

void checkCancellation() {
    if (isCancelled()) throw CancellationError();
}

void sleep(double seconds) {
    checkCancellation();
    if (CURRENT == nullptr) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        return;
    }
    if (!CURRENT->waitFor(seconds)) throw CancellationError();
}

}  // namespace Task

}  // namespace mirelkast
