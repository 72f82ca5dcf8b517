#pragma once
// A scripted OutputActivity for unit tests: the test sets the default output, the running state of
// each device, the playing streams and the process names, and sends the notices itself. A notice
// runs its listeners on the calling thread (the test stands in for the layer's notification thread).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/output_activity.hpp"

namespace qv::test {

class ScriptedOutputActivity : public platform::OutputActivity,
                               public std::enable_shared_from_this<ScriptedOutputActivity> {
public:
    using Id = platform::OutputDeviceId;

    void set_default(std::optional<Id> device) {
        std::lock_guard g(mu_);
        default_ = device;
    }
    void set_running(Id device, bool running) {
        std::lock_guard g(mu_);
        running_[device] = running;
    }
    void set_streams(std::vector<platform::PlayingStream> streams) {
        std::lock_guard g(mu_);
        streams_ = std::move(streams);
    }
    void set_process_name(pid_t pid, std::string name) {
        std::lock_guard g(mu_);
        names_[pid] = std::move(name);
    }

    // Runs the listeners of the default output, or of one device's running state.
    void notify_default() { notify(true, 0); }
    void notify_running(Id device) { notify(false, device); }

    // Listeners registered now, of either kind.
    std::size_t listeners() {
        std::lock_guard g(mu_);
        return entries_.size();
    }
    bool has_running_listener(Id device) {
        std::lock_guard g(mu_);
        for (const auto& e : entries_)
            if (!e->for_default && e->device == device) return true;
        return false;
    }
    // Waits until `n` listeners are registered.
    bool wait_listeners(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock l(mu_);
        return cv_.wait_for(l, limit, [&] { return entries_.size() == n; });
    }

    // Waits until the default output has been read `n` times in all.
    bool wait_default_reads(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock l(mu_);
        return cv_.wait_for(l, limit, [&] { return default_reads_ >= n; });
    }

    qv::expected<std::unique_ptr<platform::Subscription>, std::string> add_default_output_listener(
        std::function<void()> on_change) override {
        return add(true, 0, std::move(on_change));
    }
    qv::expected<std::unique_ptr<platform::Subscription>, std::string> add_running_listener(
        Id device, std::function<void()> on_change) override {
        {
            std::lock_guard g(mu_);
            if (!running_.count(device)) return qv::unexpected(std::string("No such output device"));
        }
        return add(false, device, std::move(on_change));
    }
    std::optional<Id> default_output() override {
        std::lock_guard g(mu_);
        ++default_reads_;
        cv_.notify_all();
        return default_;
    }
    std::optional<bool> is_running(Id device) override {
        std::lock_guard g(mu_);
        auto it = running_.find(device);
        if (it == running_.end()) return std::nullopt;
        return it->second;
    }
    qv::expected<std::vector<platform::PlayingStream>, std::string> playing_streams() override {
        std::lock_guard g(mu_);
        return streams_;
    }
    std::optional<std::string> process_name(pid_t pid) override {
        std::lock_guard g(mu_);
        auto it = names_.find(pid);
        if (it == names_.end()) return std::nullopt;
        return it->second;
    }

private:
    struct Entry {
        bool for_default;
        Id device;
        std::function<void()> fn;
        std::mutex call_mu;  // held while fn runs
        bool alive = true;   // guarded by call_mu
    };
    struct Sub : platform::Subscription {
        std::shared_ptr<ScriptedOutputActivity> owner;
        std::shared_ptr<Entry> entry;
        ~Sub() override {
            {
                std::lock_guard g(owner->mu_);
                auto& list = owner->entries_;
                list.erase(std::remove(list.begin(), list.end(), entry), list.end());
                owner->cv_.notify_all();
            }
            std::lock_guard call(entry->call_mu);  // waits for a call in flight on another thread
            entry->alive = false;
        }
    };

    std::unique_ptr<platform::Subscription> add(bool for_default, Id device, std::function<void()> fn) {
        auto e = std::make_shared<Entry>();
        e->for_default = for_default;
        e->device = device;
        e->fn = std::move(fn);
        auto sub = std::make_unique<Sub>();
        sub->owner = shared_from_this();
        sub->entry = e;
        std::lock_guard g(mu_);
        entries_.push_back(e);
        cv_.notify_all();
        return sub;
    }

    void notify(bool for_default, Id device) {
        std::vector<std::shared_ptr<Entry>> targets;
        {
            std::lock_guard g(mu_);
            for (const auto& e : entries_)
                if (e->for_default == for_default && (for_default || e->device == device))
                    targets.push_back(e);
        }
        for (const auto& e : targets) {
            std::lock_guard call(e->call_mu);
            if (e->alive) e->fn();
        }
    }

    std::mutex mu_;  // guards everything below
    std::condition_variable cv_;
    std::optional<Id> default_;
    std::map<Id, bool> running_;
    std::vector<platform::PlayingStream> streams_;
    std::map<pid_t, std::string> names_;
    std::vector<std::shared_ptr<Entry>> entries_;
    std::size_t default_reads_ = 0;
};

}  // namespace qv::test
