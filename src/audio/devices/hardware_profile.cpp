/*
 * Builds one description of the machine and keeps it for the life of the process. The first call
 * to hardware_profile runs detect_hardware, which passes the usable processor count and the
 * MEMORY_GB text to from_inputs, where defaults, limits and the tier are applied. Later calls
 * return the same object, so a change of MEMORY_GB after that has no effect. The GPU fields are
 * fixed values and nothing is probed for them.
 */
#include "audio/devices/hardware_profile.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "platform/system_info.hpp"
#include "util/log.hpp"

namespace qv::audio::devices {

std::string_view to_string(GpuType g) {
    switch (g) {
        case GpuType::None:
            return "None";
        case GpuType::Metal:
            return "Metal";
        case GpuType::Cuda:
            return "Cuda";
        case GpuType::Vulkan:
            return "Vulkan";
        case GpuType::OpenCL:
            return "OpenCL";
    }
    return "None";
}

std::string_view to_string(PerformanceTier t) {
    switch (t) {
        case PerformanceTier::Low:
            return "Low";
        case PerformanceTier::Medium:
            return "Medium";
        case PerformanceTier::High:
            return "High";
        case PerformanceTier::Ultra:
            return "Ultra";
    }
    return "Low";
}

namespace {
// Digits with one optional leading plus sign, at most 255; anything else is "not set".
std::optional<std::uint8_t> parse_u8(const char* text) {
    if (!text) return std::nullopt;
    std::string_view s(text);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so value is at most 2559 here and a long run of digits cannot
        // overflow it: "256" is refused at its third digit.
        if (value > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}
}  // namespace

HardwareProfile HardwareProfile::from_inputs(std::optional<unsigned> logical_cpus,
                                             const char* memory_gb_env) {
    HardwareProfile p;
    unsigned cpus = logical_cpus.value_or(4);
    // Capped before narrowing: 256 would otherwise wrap to 0 and lose the Ultra tier.
    p.cpu_cores = static_cast<std::uint8_t>(cpus > 255 ? 255 : cpus);
    p.memory_gb = parse_u8(memory_gb_env).value_or(8);
    p.has_gpu_acceleration = true;
    p.gpu_type = GpuType::Metal;
    // Both limits must hold: 16 with 8 cores gives Ultra, 16 with 6 gives High. An unset or
    // unreadable MEMORY_GB counts as 8, so it yields High on any processor count.
    p.performance_tier =
        p.memory_gb >= 16 && p.cpu_cores >= 8 ? PerformanceTier::Ultra : PerformanceTier::High;
    return p;
}

HardwareProfile HardwareProfile::detect_hardware() {
    // The processors this process may use, not the machine's: under a CPU limit the engines would
    // otherwise start more threads than they can run.
    return from_inputs(qv::platform::usable_processors(), std::getenv("MEMORY_GB"));
}

std::string HardwareProfile::debug_string() const {
    return fmt::format(
        "HardwareProfile {{ cpu_cores: {}, has_gpu_acceleration: {}, gpu_type: {}, memory_gb: {}, "
        "performance_tier: {} }}",
        cpu_cores, has_gpu_acceleration, to_string(gpu_type), memory_gb, to_string(performance_tier));
}

const HardwareProfile& hardware_profile() {
    // Concurrent first callers wait for this initialiser, so they share one finished profile.
    static const HardwareProfile profile = [] {
        auto p = HardwareProfile::detect_hardware();
        qv::log::info("app_lib::audio::hardware_detector", "Detected hardware profile: {}", p.debug_string());
        return p;
    }();
    return profile;
}

}  // namespace qv::audio::devices
