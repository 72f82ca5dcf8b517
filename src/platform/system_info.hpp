#pragma once
// SystemInfo: the machine's memory and processor load as one snapshot that changes only when it is
// refreshed. Memory figures are in bytes; the processor list holds one load percentage (0 to 100) per
// logical processor. A processor's load is measured between two samples of the processor counters:
// refresh() takes a sample of everything, refresh_cpu_usage() another one of the counters, and each
// answers the load over the time since the previous sample (0 before there is a previous one). Not
// safe for concurrent use; the owner serialises access (the Whisper system monitor holds a lock).
//
//   auto info = qv::platform::open_system_info();  // everything loaded once
//   info->refresh(); sleep(200ms); info->refresh_cpu_usage();
//   info->total_memory(); info->cpu_usages();
#include <cstdint>
#include <memory>
#include <vector>

namespace qv::platform {

class SystemInfo {
public:
    virtual ~SystemInfo() = default;

    // Samples memory and the processor counters.
    virtual void refresh() = 0;
    // Samples the processor counters only.
    virtual void refresh_cpu_usage() = 0;

    // Installed physical memory, in bytes.
    virtual std::uint64_t total_memory() const = 0;
    // Memory in use, in bytes.
    virtual std::uint64_t used_memory() const = 0;
    // One load percentage per logical processor, in processor order.
    virtual std::vector<float> cpu_usages() const = 0;
};

// The running machine's figures with everything sampled once. On Linux: /proc/meminfo (total
// MemTotal, used MemTotal - MemAvailable) and the per-processor lines of /proc/stat (busy share of
// the ticks between two samples; idle and I/O wait count as idle). A file that cannot be read leaves
// the figures of the last good sample (zero before one).
std::shared_ptr<SystemInfo> open_system_info();

// How many logical processors this process may run on: the affinity mask's count on Linux (a
// `taskset` or a container's limit leaves fewer than the machine has), else the machine's count;
// at least 1.
unsigned usable_processors();

}  // namespace qv::platform
