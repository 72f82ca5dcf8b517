#pragma once
// The recommended built-in summary model for a machine, chosen from its total physical memory.
#include <cstdint>
#include <optional>
#include <string>

namespace qv::database {

// "qwen3.5:9b" from 24 GiB, "qwen3.5:4b" from 14 GiB, else "qwen3.5:2b".
std::string recommended_summary_model_for_memory(std::uint64_t total_bytes);

// The machine's total physical memory in bytes, when the system reports it.
std::optional<std::uint64_t> physical_memory_bytes();

// Logs the memory found and answers the model for it (the model for no memory when unknown).
std::string recommended_summary_model_for_current_system(std::optional<std::uint64_t> total_bytes);

}  // namespace qv::database
