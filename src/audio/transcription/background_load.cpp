/*
 * Runs one model load at a time on a spawned task and shares its result with callers that ask for
 * the same model meanwhile. `begin` publishes the load as pending under the lock; the task clears
 * it again, then `finish` stores the outcome and fires `done`, which wakes the waiters.
 */
#include "audio/transcription/background_load.hpp"

#include "rt/executor.hpp"

namespace qv::audio::transcription {

LoadOutcome BackgroundLoad::wait() const {
    done_.wait();
    std::lock_guard lock(mu_);
    return *outcome_;
}

std::optional<LoadOutcome> BackgroundLoad::outcome() const {
    std::lock_guard lock(mu_);
    return outcome_;
}

void BackgroundLoad::finish(LoadOutcome outcome) {
    {
        std::lock_guard lock(mu_);
        if (outcome_) return;
        // Stored before `done_` is cancelled, so a thread woken in `wait` finds a value to
        // dereference.
        outcome_ = std::move(outcome);
    }
    done_.cancel();
}

std::shared_ptr<BackgroundLoad> BackgroundLoader::begin(const std::string& model,
                                                        std::function<LoadOutcome()> load) {
    for (;;) {
        std::shared_ptr<BackgroundLoad> other;
        {
            std::lock_guard lock(mu_);
            if (!pending_) {
                auto started = std::make_shared<BackgroundLoad>(model);
                pending_ = started;
                latest_ = started;
                qv::rt::spawn("model-load", [this, started, load = std::move(load)] {
                    LoadOutcome outcome = qv::unexpected(std::string("model load failed"));
                    try {
                        outcome = load();
                    } catch (const std::exception& e) {
                        outcome = qv::unexpected(std::string(e.what()));
                    }
                    {
                        // Cleared before `finish`, so a waiter woken by `done` no longer finds
                        // this load pending. After this block the task uses only `started`, which
                        // it co-owns, and not the loader.
                        std::lock_guard lock(mu_);
                        if (pending_ == started) pending_.reset();
                    }
                    started->finish(std::move(outcome));
                }).detach();
                return started;
            }
            if (pending_->model() == model) return pending_;
            other = pending_;
        }
        // Waits without holding `mu_`, which the ending task needs to clear `pending_`, then looks
        // again, as another caller may have begun a load first.
        other->done().wait();
    }
}

std::shared_ptr<BackgroundLoad> BackgroundLoader::pending() const {
    std::lock_guard lock(mu_);
    return pending_;
}

std::shared_ptr<BackgroundLoad> BackgroundLoader::latest() const {
    std::lock_guard lock(mu_);
    return latest_;
}

void BackgroundLoader::wait_idle() const {
    for (;;) {
        auto load = pending();
        if (!load) return;
        load->done().wait();
    }
}

}  // namespace qv::audio::transcription
