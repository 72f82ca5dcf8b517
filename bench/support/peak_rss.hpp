#pragma once
// The peak resident memory of a running process (its VmHWM), in MB; 0 when it cannot be read.
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace qv::bench {

inline double peak_rss_mb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

}  // namespace qv::bench
