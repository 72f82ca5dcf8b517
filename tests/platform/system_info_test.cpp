// The processor count the engines size their threads by follows the process's CPU limit.
#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "platform/system_info.hpp"

TEST(UsableProcessors, FollowTheAffinityMaskNotTheMachine) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(qv::platform::usable_processors(), static_cast<unsigned>(CPU_COUNT(&all)));

    // On a thread of its own, limited to one processor as `taskset -c N` would limit the program.
    unsigned limited = 0;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &one);
                break;
            }
        if (sched_setaffinity(0, sizeof one, &one) == 0) limited = qv::platform::usable_processors();
    }).join();
    EXPECT_EQ(limited, 1u);
}
