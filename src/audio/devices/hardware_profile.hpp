#pragma once
// A once-computed description of the machine for the recognition engines: processor count and the
// configured memory (MEMORY_GB), from which the performance tier follows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::audio::devices {

enum class GpuType { None, Metal, Cuda, Vulkan, OpenCL };
enum class PerformanceTier { Low, Medium, High, Ultra };

std::string_view to_string(GpuType g);
std::string_view to_string(PerformanceTier t);

struct HardwareProfile {
    std::uint8_t cpu_cores = 4;
    bool has_gpu_acceleration = true;
    GpuType gpu_type = GpuType::Metal;
    std::uint8_t memory_gb = 8;
    PerformanceTier performance_tier = PerformanceTier::High;

    // Reads the processor count and MEMORY_GB of this process.
    static HardwareProfile detect_hardware();
    // The same rule on given inputs: the processor count (none when unknown) and the variable's text.
    static HardwareProfile from_inputs(std::optional<unsigned> logical_cpus, const char* memory_gb_env);

    std::string debug_string() const;
};

// The process-wide profile, computed (and logged) on first use.
const HardwareProfile& hardware_profile();

}  // namespace qv::audio::devices
