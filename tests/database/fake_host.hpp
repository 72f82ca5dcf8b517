/*
 * Answers the host calls from values the test sets beforehand and keeps what the code under test
 * sends out. The state slot and the event list share one mutex, and each emitted event wakes the
 * waiters, so another thread may emit while the test waits. The public fields have no lock: set or
 * read them only while no other thread uses them.
 */
#pragma once
// A DatabaseHost for tests: a chosen data directory, an AppState slot with first-wins registration,
// recorded events, and scripted folder viewer, file dialog and summary model recommendation.
#include <condition_variable>
#include <mutex>
#include <vector>

#include "database/host.hpp"

namespace qv::database::test {

class FakeHost : public DatabaseHost {
public:
    // Passing nullopt makes app_data_dir fail, which lets a test follow that error path.
    explicit FakeHost(std::optional<std::filesystem::path> dir) : dir_(std::move(dir)) {}

    expected<std::filesystem::path, std::string> app_data_dir() override {
        if (!dir_) return unexpected(std::string("unknown path"));
        return *dir_;
    }
    bool manage_app_state(std::shared_ptr<state::AppState> s) override {
        std::lock_guard lock(mutex_);
        // A later registration gets false and the first state stays in place.
        if (state_) return false;
        state_ = std::move(s);
        return true;
    }
    std::shared_ptr<state::AppState> app_state() override {
        std::lock_guard lock(mutex_);
        return state_;
    }
    expected<void, std::string> emit(std::string_view event, const Json& payload) override {
        {
            std::lock_guard lock(mutex_);
            events_.emplace_back(std::string(event), payload);
        }
        // The lock is already released here, so a woken waiter can take the mutex at once.
        changed_.notify_all();
        return {};
    }
    expected<void, std::string> open_folder(const std::filesystem::path& folder) override {
        opened.push_back(folder);
        return {};
    }
    std::optional<std::filesystem::path> pick_file(std::string_view filter, std::string_view ext) override {
        dialog_filter = std::string(filter) + ":" + std::string(ext);
        return picked;
    }
    expected<std::string, std::string> recommended_summary_model() override {
        if (!recommended) return unexpected(std::string("no recommendation"));
        return *recommended;
    }

    std::vector<std::pair<std::string, Json>> events() {
        // Returns a copy made under the lock, so the caller can walk it while other threads emit.
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Waits (bounded) until `event` has been emitted.
    bool wait_for_event(const std::string& event) {
        std::unique_lock lock(mutex_);
        // The condition is checked before the first sleep, so an event emitted earlier counts as
        // well. It runs with the mutex held, and the result is false once 20 seconds pass without
        // the event.
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            for (auto& e : events_) {
                if (e.first == event) return true;
            }
            return false;
        });
    }

    std::optional<std::string> recommended;
    std::optional<std::filesystem::path> picked;
    std::string dialog_filter;
    std::vector<std::filesystem::path> opened;

private:
    std::optional<std::filesystem::path> dir_;
    std::mutex mutex_;  // guards state_ and events_
    std::condition_variable changed_;
    std::shared_ptr<state::AppState> state_;
    std::vector<std::pair<std::string, Json>> events_;
};

}  // namespace qv::database::test
