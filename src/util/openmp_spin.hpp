#pragma once
// How long the OpenMP threads of the speech and language libraries spin before they sleep while
// they wait for each other or for work.
//
// The runtime's default spin is long: on a busy machine a waiting thread keeps its processor from
// the thread it waits for, so a decoding step stalls for a scheduler slice at every wait (a Whisper
// call on 3 s took 0.2-3.4 s beside two busy loops on its two cores; 0.14-0.18 s with this
// setting). Sleeping at once instead costs every step its wake-ups (the language model's
// generation on 2 cores: 5.0-5.5 tokens/s sleeping at once, 6.4-7.9 with this setting, 9.2-9.5
// spinning without end). 10,000 spins (about a tenth of a millisecond by the runtime's own
// estimate, a few times more or less by processor) keep most of the speed, stalled in no run beside
// busy loops, and let an idle thread sleep.
//
// The runtime reads the setting when it is loaded, before main: `restart_with_short_openmp_spin`,
// called first thing in main while no other thread exists, starts the program again with it, once.
// A wait policy or spin count the user set stays.
#include <limits.h>
#include <unistd.h>

#include <cstdlib>

namespace qv {

inline constexpr const char* OPENMP_SPIN_COUNT = "10000";

// Returns only when the program is already running with a setting (or could not be started again).
// The program is started again from its own file by that file's path, so its process keeps its
// name (a start through /proc/self/exe would be named "exe" in the process list).
inline void restart_with_short_openmp_spin(char** argv) {
    if (std::getenv("OMP_WAIT_POLICY") != nullptr || std::getenv("GOMP_SPINCOUNT") != nullptr) return;
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return;
    path[n] = '\0';
    ::setenv("GOMP_SPINCOUNT", OPENMP_SPIN_COUNT, 1);
    ::execv(path, argv);
}

}  // namespace qv
