#pragma once
// Cancellation of the calling task. Work that runs for a caller (a transfer, a back-off wait) asks the
// token installed on its thread; a caller that wants to be able to stop the work installs one with a
// CancellationScope and cancels it from any thread. Without a scope nothing is ever cancelled.
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace mirelkast {

class CancellationToken {
public:
    void cancel();
    bool isCancelled() const { return cancelled_.load(); }
    // Waits up to `seconds`; false when cancelled first.
    bool waitFor(double seconds) const;

private:
    std::atomic<bool> cancelled_{false};
    mutable std::mutex mutex_;  // guards nothing but the wake-up of waitFor
    mutable std::condition_variable cv_;
};

// Installs a token as the current thread's for the scope's lifetime.
class CancellationScope {
public:
    explicit CancellationScope(const CancellationToken& token);
    ~CancellationScope();
    CancellationScope(const CancellationScope&) = delete;
    CancellationScope& operator=(const CancellationScope&) = delete;

private:
    const CancellationToken* previous_;
};

namespace Task {
bool isCancelled();
// Throws CancellationError when the current task is cancelled.
void checkCancellation();
// Sleeps for `seconds`; a cancellation during the wait throws CancellationError at once.
void sleep(double seconds);
}  // namespace Task

}  // namespace mirelkast
