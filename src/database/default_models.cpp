/*
 * Picks a summary model name from the machine's total physical memory, read through sysconf; an
 * unknown size counts as zero and so ends in the lowest tier.
 */
#include "database/default_models.hpp"

#include <unistd.h>

#include "util/log.hpp"

namespace qv::database {

std::string recommended_summary_model_for_memory(std::uint64_t total_bytes) {
    constexpr std::uint64_t GIB = 1ull << 30;
    // Limits are inclusive and tested from the largest down: exactly 24 GiB gives 9b, one byte
    // less gives 4b.
    if (total_bytes >= 24 * GIB) return "qwen3.5:9b";
    if (total_bytes >= 14 * GIB) return "qwen3.5:4b";
    return "qwen3.5:2b";
}

std::optional<std::uint64_t> physical_memory_bytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::string recommended_summary_model_for_current_system(std::optional<std::uint64_t> total_bytes) {
    const std::uint64_t bytes = total_bytes.value_or(0);
    log::info("app_lib::summary::summary_engine::model_manager", "System RAM detected: {} GB, Platform: {}",
              bytes >> 30, "Linux");
    return recommended_summary_model_for_memory(bytes);
}

}  // namespace qv::database
