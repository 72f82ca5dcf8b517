#pragma once
// SystemMonitor: the machine's memory and processor load as the parallel batch processor judges
// them. It works on one snapshot of the system-information facility: taken at creation and renewed
// only by refresh_system_info (two samples `refresh_pause` apart, so processor loads are measured over
// that pause). Every reading, check and worker count computes over the snapshot as it last stood.
//
//   auto monitor = SystemMonitor::create();                 // the running machine
//   monitor->refresh_system_info();                          // blocks ~200 ms
//   auto status = monitor->check_resource_constraints();     // memory > 70 %, CPU > 80 %
//   auto workers = monitor->calculate_safe_worker_count();   // 1..4
//
// Locking: the snapshot sits behind a read/write lock; a refresh holds the write lock for its whole
// run, pause included, so a reading taken meanwhile waits for it. Thresholds never change. One
// monitor is shared by the parallel-processing state, its processors and their monitoring tasks.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/system_info.hpp"
#include "util/expected.hpp"
#include "util/fields.hpp"
#include "util/json.hpp"

namespace qv::whisper_engine {

inline constexpr const char* MONITOR_LOG_TARGET = "app_lib::whisper_engine::system_monitor";

// The figures of one reading.
struct SystemResources {
    float memory_used_percent = 0;
    float cpu_usage_percent = 0;
    std::optional<float> cpu_temperature_celsius;  // no temperature source: always none
    std::uint64_t available_memory_mb = 0;         // (total - used) / 2^20
    std::uint64_t total_memory_mb = 0;
    std::size_t cpu_cores = 0;

    QV_FIELDS(SystemResources, QV_FIELD(memory_used_percent), QV_FIELD(cpu_usage_percent),
              QV_FIELD(cpu_temperature_celsius), QV_FIELD(available_memory_mb), QV_FIELD(total_memory_mb),
              QV_FIELD(cpu_cores))

    // Keys in this order; the temperature as null when absent.
    Json to_json() const;
};

// The verdict of one check: each failed check clears its flag and can_proceed and adds a warning.
struct ResourceStatus {
    bool can_proceed = true;
    bool memory_ok = true;
    bool cpu_ok = true;
    bool temperature_ok = true;
    std::vector<std::string> warnings;

    QV_FIELDS(ResourceStatus, QV_FIELD(can_proceed), QV_FIELD(memory_ok), QV_FIELD(cpu_ok),
              QV_FIELD(temperature_ok), QV_FIELD(warnings))

    // The most important failed check: memory, then temperature, then CPU; none when all passed.
    std::optional<std::string> get_primary_constraint() const;
    Json to_json() const;
};

struct SystemMonitorOptions {
    std::shared_ptr<qv::platform::SystemInfo> system;  // null: the running machine
    std::chrono::milliseconds refresh_pause{200};
};

class SystemMonitor {
public:
    using Options = SystemMonitorOptions;

    static std::shared_ptr<SystemMonitor> create(Options options = {});

    // Two samples refresh_pause apart under the write lock; nothing when refresh is disabled.
    qv::expected<void, std::string> refresh_system_info();
    qv::expected<SystemResources, std::string> get_current_resources() const;
    qv::expected<ResourceStatus, std::string> check_resource_constraints() const;
    // ⌊(max_memory_percent / 100) × available MB ÷ per-worker MB⌋, at most the processor count,
    // at least 1, at most 4. `memory_per_worker_mb` replaces the monitor's 512 MB when given.
    qv::expected<std::size_t, std::string> calculate_safe_worker_count(
        std::optional<std::uint64_t> memory_per_worker_mb = std::nullopt) const;

    std::uint64_t memory_per_worker_mb() const { return memory_per_worker_mb_; }

private:
    explicit SystemMonitor(Options options);

    const std::chrono::milliseconds refresh_pause_;
    const std::uint64_t memory_per_worker_mb_ = 512;
    const float max_memory_percent_ = 70.0f;
    const float max_cpu_percent_ = 80.0f;
    const float max_temperature_celsius_ = 85.0f;
    const bool refresh_enabled_ = true;

    mutable std::shared_mutex system_mutex_;
    std::shared_ptr<qv::platform::SystemInfo> system_;  // guarded by system_mutex_
};

}  // namespace qv::whisper_engine
