#pragma once
// A fake usage-analytics event client: it records every captured event (name, distinct id and the
// properties it accepted, in the order they were added). On request it refuses one property key,
// fails every capture, or holds each capture until it is released.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analytics/event_client.hpp"

namespace qv::test {

struct CapturedEvent {
    std::string name;
    std::string distinct_id;
    std::vector<std::pair<std::string, std::string>> added;  // in the order they were added

    std::map<std::string, std::string> properties() const { return {added.begin(), added.end()}; }
    std::optional<std::string> get(const std::string& key) const {
        for (const auto& [k, v] : added)
            if (k == key) return v;
        return std::nullopt;
    }
};

class FakeEventClient final : public qv::analytics::EventClient {
public:
    class Event final : public qv::analytics::AnalyticsEvent {
    public:
        Event(FakeEventClient& owner, CapturedEvent e) : owner(owner), event(std::move(e)) {}
        qv::expected<void, std::string> insert_prop(const std::string& key,
                                                    const std::string& value) override {
            if (auto refused = owner.refusal(key)) return qv::unexpected(*refused);
            event.added.emplace_back(key, value);
            return {};
        }
        FakeEventClient& owner;
        CapturedEvent event;
    };

    std::unique_ptr<qv::analytics::AnalyticsEvent> create_event(const std::string& name,
                                                                const std::string& distinct_id) override {
        return std::make_unique<Event>(*this, CapturedEvent{name, distinct_id, {}});
    }

    qv::expected<void, std::string> capture(std::unique_ptr<qv::analytics::AnalyticsEvent> event) override {
        auto& e = static_cast<Event&>(*event);
        std::unique_lock lock(mu_);
        ++in_capture_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !hold_; });
        --in_capture_;
        if (capture_error_) return qv::unexpected(*capture_error_);
        captured_.push_back(std::move(e.event));
        return {};
    }

    // `key` is refused with `error` from now on.
    void refuse_property(std::string key, std::string error) {
        std::lock_guard lock(mu_);
        refused_[std::move(key)] = std::move(error);
    }
    // Every capture fails with `error` from now on; none again after std::nullopt.
    void fail_captures(std::optional<std::string> error) {
        std::lock_guard lock(mu_);
        capture_error_ = std::move(error);
    }
    // Captures wait inside capture() until release().
    void hold() {
        std::lock_guard lock(mu_);
        hold_ = true;
    }
    void release() {
        std::lock_guard lock(mu_);
        hold_ = false;
        cv_.notify_all();
    }
    // Blocks until a capture is waiting in hold(); false after ten seconds without one.
    bool wait_for_held_capture() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return in_capture_ > 0; });
    }

    std::vector<CapturedEvent> captured() const {
        std::lock_guard lock(mu_);
        return captured_;
    }
    void clear() {
        std::lock_guard lock(mu_);
        captured_.clear();
    }

private:
    std::optional<std::string> refusal(const std::string& key) {
        std::lock_guard lock(mu_);
        auto it = refused_.find(key);
        if (it == refused_.end()) return std::nullopt;
        return it->second;
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, std::string> refused_;  // guarded by mu_
    std::optional<std::string> capture_error_;    // guarded by mu_
    bool hold_ = false;                           // guarded by mu_
    int in_capture_ = 0;                          // guarded by mu_
    std::vector<CapturedEvent> captured_;         // guarded by mu_
};

}  // namespace qv::test
