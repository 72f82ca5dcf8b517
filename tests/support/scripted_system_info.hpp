#pragma once
// A scripted machine for the system-information facility: a test sets the figures the machine
// "has", and the facility shows them only from its next refresh on, as the real one does. It counts
// the refreshes and can hold one inside refresh() until released, so a test can act while a refresh
// runs. Memory is given in MB; every wait is bounded. Safe to use from several threads.
//
//   auto machine = std::make_shared<qv::test::ScriptedSystemInfo>();
//   machine->set_memory(16384, 8000);                 // total, used
//   machine->set_cpus({10.0f, 30.0f});                // two logical processors
//   auto monitor = SystemMonitor::create({machine, 0ms});   // the creation refreshes once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/system_info.hpp"

namespace qv::test {

class ScriptedSystemInfo final : public qv::platform::SystemInfo {
public:
    static constexpr std::uint64_t MB = 1'048'576;

    void set_memory(std::uint64_t total_mb, std::uint64_t used_mb) {
        set_memory_bytes(total_mb * MB, used_mb * MB);
    }
    void set_memory_bytes(std::uint64_t total, std::uint64_t used) {
        std::lock_guard lock(mutex_);
        machine_total_ = total;
        machine_used_ = used;
    }
    void set_cpus(std::vector<float> usages) {
        std::lock_guard lock(mutex_);
        machine_cpus_ = std::move(usages);
    }

    void refresh() override {
        std::unique_lock lock(mutex_);
        ++refreshes_;
        total_ = machine_total_;
        used_ = machine_used_;
        cpus_ = machine_cpus_;
        changed_.notify_all();
        if (hold_) {
            ++held_;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::seconds(30), [&] { return !hold_; });
            --held_;
        }
    }
    void refresh_cpu_usage() override {
        std::lock_guard lock(mutex_);
        cpus_ = machine_cpus_;
    }

    std::uint64_t total_memory() const override {
        std::lock_guard lock(mutex_);
        return total_;
    }
    std::uint64_t used_memory() const override {
        std::lock_guard lock(mutex_);
        return used_;
    }
    std::vector<float> cpu_usages() const override {
        std::lock_guard lock(mutex_);
        return cpus_;
    }

    // While held, refresh() waits (after taking the figures) until release().
    void hold_refreshes() {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    void release_refreshes() {
        std::lock_guard lock(mutex_);
        hold_ = false;
        changed_.notify_all();
    }
    // Waits until a refresh is held; false after `limit`.
    bool wait_for_held_refresh(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return held_ > 0; });
    }
    // Waits until at least `n` refreshes have begun; false after `limit`.
    bool wait_for_refreshes(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return refreshes_ >= n; });
    }
    std::size_t refreshes() const {
        std::lock_guard lock(mutex_);
        return refreshes_;
    }

private:
    mutable std::mutex mutex_;  // guards every field below
    std::condition_variable changed_;
    std::uint64_t machine_total_ = 16384 * MB, machine_used_ = 4096 * MB;
    std::vector<float> machine_cpus_ = std::vector<float>(8, 10.0f);
    std::uint64_t total_ = 0, used_ = 0;
    std::vector<float> cpus_;
    bool hold_ = false;
    std::size_t held_ = 0;
    std::size_t refreshes_ = 0;
};

}  // namespace qv::test
