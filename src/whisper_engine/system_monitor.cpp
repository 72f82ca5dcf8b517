/*
 * Judges from one shared snapshot of memory and processor load whether batch work may go on and
 * how many workers fit. A refresh replaces the snapshot under the write lock, and
 * get_current_resources turns it into percentages and megabytes under the read lock. The
 * constraint check and the worker count both start from that reading, so neither samples the
 * machine itself and both are as old as the last refresh.
 */
#include "whisper_engine/system_monitor.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <thread>

#include "util/log.hpp"

namespace qv::whisper_engine {

namespace {

constexpr const char* T = MONITOR_LOG_TARGET;

// Truncation toward zero; negative and not-a-number give 0, values beyond the range saturate.
std::size_t saturating_count(float x) {
    // Written as a negation because a not-a-number fails every comparison and so lands here,
    // before a cast that would be undefined for it.
    if (!(x > 0.0f)) return 0;
    // As a float the largest size_t rounds up to 2^64, so equality must saturate too; anything
    // below it fits the cast.
    if (x >= static_cast<float>(std::numeric_limits<std::size_t>::max()))
        return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(x);
}

std::string debug_temperature(const std::optional<float>& t) {
    return t ? fmt::format("Some({})", *t) : std::string("None");
}

}  // namespace

Json SystemResources::to_json() const { return qv::fields::to_json(*this); }

// The warnings are listed in another order (memory, CPU, temperature), so the first warning need
// not be this constraint.
std::optional<std::string> ResourceStatus::get_primary_constraint() const {
    if (!memory_ok) return "Memory usage too high";
    if (!temperature_ok) return "CPU temperature too high";
    if (!cpu_ok) return "CPU usage too high";
    return std::nullopt;
}

Json ResourceStatus::to_json() const { return qv::fields::to_json(*this); }

std::shared_ptr<SystemMonitor> SystemMonitor::create(Options options) {
    // The constructor is private, which rules out std::make_shared.
    return std::shared_ptr<SystemMonitor>(new SystemMonitor(std::move(options)));
}

SystemMonitor::SystemMonitor(Options options) : refresh_pause_(options.refresh_pause) {
    qv::log::info(T, "Initializing system monitor");
    system_ = options.system ? std::move(options.system) : qv::platform::open_system_info();
    // Gives readings a snapshot to work on before the first refresh_system_info.
    system_->refresh();
}

qv::expected<void, std::string> SystemMonitor::refresh_system_info() {
    if (!refresh_enabled_) return {};
    std::unique_lock lock(system_mutex_);
    system_->refresh();
    // Processor load is measured between two samples, so the pause must stand between the two
    // calls; the write lock stays held through it and readers wait.
    std::this_thread::sleep_for(refresh_pause_);
    system_->refresh_cpu_usage();
    return {};
}

qv::expected<SystemResources, std::string> SystemMonitor::get_current_resources() const {
    std::shared_lock lock(system_mutex_);
    const std::uint64_t total = system_->total_memory();
    const std::uint64_t used = system_->used_memory();
    const std::vector<float> cpus = system_->cpu_usages();
    SystemResources r;
    r.memory_used_percent = static_cast<float>(used) / static_cast<float>(total) * 100.0f;
    float sum = 0.0f;
    for (float c : cpus) sum += c;
    r.cpu_usage_percent = sum / static_cast<float>(cpus.size());
    // The subtraction is unsigned: without the test, a used figure above the total would wrap to a
    // huge amount of free memory.
    r.available_memory_mb = (total >= used ? total - used : 0) / 1'048'576;
    r.total_memory_mb = total / 1'048'576;
    r.cpu_cores = cpus.size();
    qv::log::debug(T, "Current resources: Memory: {:.1f}%, CPU: {:.1f}%, Temp: {}°C", r.memory_used_percent,
                   r.cpu_usage_percent, debug_temperature(r.cpu_temperature_celsius));
    return r;
}

qv::expected<ResourceStatus, std::string> SystemMonitor::check_resource_constraints() const {
    auto resources = get_current_resources();
    if (!resources) return qv::unexpected(resources.error());
    const SystemResources& r = *resources;
    ResourceStatus status;
    // The limits themselves still pass: exactly 70.0 % is accepted. The checks are independent, so
    // one verdict can carry several warnings.
    if (r.memory_used_percent > max_memory_percent_) {
        status.can_proceed = false;
        status.memory_ok = false;
        status.warnings.push_back(fmt::format("Memory usage too high: {:.1f}% > {:.1f}%",
                                              r.memory_used_percent, max_memory_percent_));
        qv::log::warn(T, "Memory constraint violated: {:.1f}%", r.memory_used_percent);
    }
    if (r.cpu_usage_percent > max_cpu_percent_) {
        status.can_proceed = false;
        status.cpu_ok = false;
        status.warnings.push_back(
            fmt::format("CPU usage too high: {:.1f}% > {:.1f}%", r.cpu_usage_percent, max_cpu_percent_));
        qv::log::warn(T, "CPU constraint violated: {:.1f}%", r.cpu_usage_percent);
    }
    if (r.cpu_temperature_celsius && *r.cpu_temperature_celsius > max_temperature_celsius_) {
        status.can_proceed = false;
        status.temperature_ok = false;
        status.warnings.push_back(fmt::format("CPU temperature too high: {:.1f}°C > {:.1f}°C",
                                              *r.cpu_temperature_celsius, max_temperature_celsius_));
        qv::log::warn(T, "Temperature constraint violated: {:.1f}°C", *r.cpu_temperature_celsius);
    }
    return status;
}

qv::expected<std::size_t, std::string> SystemMonitor::calculate_safe_worker_count(
    std::optional<std::uint64_t> memory_per_worker_mb) const {
    auto resources = get_current_resources();
    if (!resources) return qv::unexpected(resources.error());
    const float per_worker = static_cast<float>(memory_per_worker_mb.value_or(memory_per_worker_mb_));
    // With 8192 MB available and 512 MB per worker this is 0.7 × 8192 / 512 = 11.2, so 11; eight
    // cores lower it to 8 and the cap to 4. With 600 MB it is 0.82, so 0, which is raised to 1.
    const std::size_t by_memory = saturating_count(
        (max_memory_percent_ / 100.0f) * static_cast<float>(resources->available_memory_mb) / per_worker);
    std::size_t count = std::min(resources->cpu_cores, by_memory);
    if (count == 0) count = 1;
    count = std::min<std::size_t>(count, 4);
    qv::log::info(T, "Calculated safe worker count: {} (memory: {}, cpu: {}, capped at 4)", count, by_memory,
                  resources->cpu_cores);
    return count;
}

}  // namespace qv::whisper_engine
