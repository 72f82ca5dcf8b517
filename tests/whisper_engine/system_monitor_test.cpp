// The system resource monitor over a scripted machine: the verdicts at and around the limits, the
// primary constraint, the safe worker count, and that every reading works on the last snapshot;
// and the Linux facility's figures on this machine.
#include "whisper_engine/system_monitor.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/system_info.hpp"
#include "whisper_engine/support/parallel_support.hpp"

namespace qv::whisper_engine {
namespace {

using namespace std::chrono_literals;
using qv::test::scripted_machine;
using qv::test::scripted_monitor;
using qv::test::ScriptedSystemInfo;

TEST(SystemMonitor, VerdictsAtAndAroundTheLimits) {
    struct Case {
        std::uint64_t used_mb;  // of 1000 MB
        float cpu;
        const char* json;
        // Empty when nothing is over its limit. When memory and processors are both over, as in
        // the 900 MB row, memory is the one named, in the same order as the warnings.
        std::optional<std::string> primary;
    };
    const Case cases[] = {
        {700, 80.0f,
         R"({"can_proceed":true,"memory_ok":true,"cpu_ok":true,"temperature_ok":true,"warnings":[]})",
         std::nullopt},
        {701, 10.0f,
         R"({"can_proceed":false,"memory_ok":false,"cpu_ok":true,"temperature_ok":true,)"
         R"("warnings":["Memory usage too high: 70.1% > 70.0%"]})",
         "Memory usage too high"},
        {900, 95.0f,
         R"({"can_proceed":false,"memory_ok":false,"cpu_ok":false,"temperature_ok":true,)"
         R"("warnings":["Memory usage too high: 90.0% > 70.0%","CPU usage too high: 95.0% > 80.0%"]})",
         "Memory usage too high"},
        {100, 80.5f,
         R"({"can_proceed":false,"memory_ok":true,"cpu_ok":false,"temperature_ok":true,)"
         R"("warnings":["CPU usage too high: 80.5% > 80.0%"]})",
         "CPU usage too high"},
    };
    for (const auto& c : cases) {
        auto machine = scripted_machine(0, 0, 0);
        // Both figures and the processor list must be set before scripted_monitor() is called,
        // because a monitor answers from the snapshot it already holds.
        machine->set_memory_bytes(1000 * 1'000'000ull, c.used_mb * 1'000'000ull);
        // Two equal processors keep the mean at exactly the case's figure.
        machine->set_cpus({c.cpu, c.cpu});
        auto status = scripted_monitor(machine)->check_resource_constraints();
        ASSERT_TRUE(status);
        // Comparing the dumped text fixes the key order, the wording and the single decimal of the
        // warnings along with the values.
        EXPECT_EQ(status->to_json().dump(), c.json) << c.used_mb;
        EXPECT_EQ(status->get_primary_constraint(), c.primary) << c.used_mb;
    }
}

TEST(SystemMonitor, ProcessorLoadIsTheMeanOfTheProcessorsAndAnEmptyMachineNeverFails) {
    auto machine = scripted_machine(8192, 1024, 0);
    machine->set_cpus({100.0f, 60.0f, 90.0f, 70.0f});  // mean 80.0: not above the limit
    auto r = scripted_monitor(machine)->get_current_resources();
    ASSERT_TRUE(r);
    // 320 divided by 4 is exactly 80, which a float holds without rounding, so an exact comparison
    // works here.
    EXPECT_EQ(r->cpu_usage_percent, 80.0f);
    EXPECT_EQ(r->cpu_cores, 4u);
    // 8192 MB in total less 1024 MB in use leaves 7168 MB, and 1024 of 8192 is the 12.5 % in the
    // JSON below.
    EXPECT_EQ(r->available_memory_mb, 7168u);
    EXPECT_EQ(r->total_memory_mb, 8192u);
    EXPECT_EQ(r->to_json().dump(),
              R"({"memory_used_percent":12.5,"cpu_usage_percent":80.0,"cpu_temperature_celsius":null,)"
              R"("available_memory_mb":7168,"total_memory_mb":8192,"cpu_cores":4})");

    // No figures at all: the percentages are not numbers, which exceed no limit.
    auto empty = scripted_monitor(scripted_machine(0, 0, 0))->check_resource_constraints();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->can_proceed);
}

// The count is the smallest of three figures, and at least 1: the workers that fit in 70 % of the
// available memory, the processors, and a cap of 4. With 2000 MB and 1550 MB per worker, 1400 MB
// holds no whole worker, so the answer is raised from 0 to 1.
TEST(SystemMonitor, SafeWorkerCount) {
    struct Case {
        std::uint64_t available_mb;
        std::size_t cores;
        // Empty leaves the memory needed per worker to the monitor's own default.
        std::optional<std::uint64_t> per_worker_mb;
        std::size_t expected;
    };
    const Case cases[] = {
        {1000, 10, std::nullopt, 1},                        // memory count 1
        {8192, 10, std::nullopt, 4},                        // memory count 11, capped
        {731, 8, std::nullopt, 1},                          // memory count 0, raised to 1
        {65536, 2, std::nullopt, 2},                        // the processors limit it
        {65536, 16, std::nullopt, 4}, {8192, 10, 1550, 3},  // a large model per worker: ⌊0.7 × 8192 ÷ 1550⌋
        {2000, 10, 1550, 1},
    };
    for (const auto& c : cases) {
        // The extra 1000 MB of total memory is entered as used, so what remains available is
        // exactly the case's figure.
        auto monitor = scripted_monitor(scripted_machine(c.available_mb + 1000, 1000, c.cores));
        auto n = monitor->calculate_safe_worker_count(c.per_worker_mb);
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, c.expected) << c.available_mb << " MB, " << c.cores << " cores";
    }
}

TEST(SystemMonitor, ReadingsShowTheLastSnapshotUntilARefresh) {
    auto machine = scripted_machine(10000, 5000, 4);
    auto monitor = scripted_monitor(machine);
    // The machine moves to 90 % memory and 99 % load, both over their limits, so a reading that
    // sampled it afresh would also turn can_proceed to false.
    machine->set_memory(10000, 9000);
    machine->set_cpus({99.0f, 99.0f});
    // The second round shows that a reading does not itself trigger a refresh that the next one
    // would see.
    for (int i = 0; i < 2; ++i) {
        auto r = monitor->get_current_resources();
        EXPECT_EQ(r->memory_used_percent, 50.0f);
        EXPECT_EQ(r->cpu_cores, 4u);
        EXPECT_TRUE(monitor->check_resource_constraints()->can_proceed);
    }
    ASSERT_TRUE(monitor->refresh_system_info());
    EXPECT_EQ(monitor->get_current_resources()->memory_used_percent, 90.0f);
    EXPECT_EQ(monitor->get_current_resources()->cpu_cores, 2u);
}

TEST(SystemMonitor, AReadingDuringARefreshWaitsForItsSecondSample) {
    auto machine = scripted_machine(10000, 1000, 1);
    auto monitor = scripted_monitor(machine);
    machine->set_cpus({20.0f});
    machine->hold_refreshes();
    auto refresh = std::async(std::launch::async, [&] { return monitor->refresh_system_info(); });
    // The refresh has to be inside its hold before the load changes and the reading starts;
    // otherwise the reading could run first and answer from the old snapshot.
    ASSERT_TRUE(machine->wait_for_held_refresh());
    machine->set_cpus({60.0f});  // what the refresh's second sample will see
    auto reading = std::async(std::launch::async, [&] { return monitor->get_current_resources(); });
    // A timeout means the reading is still blocked. A slow machine can only make this pass, never
    // fail.
    EXPECT_EQ(reading.wait_for(100ms), std::future_status::timeout);
    machine->release_refreshes();
    ASSERT_TRUE(refresh.get());
    EXPECT_EQ(reading.get()->cpu_usage_percent, 60.0f);
}

TEST(SystemInfoLinux, ReadsThisMachinesMemoryAndProcessors) {
    auto info = qv::platform::open_system_info();
    EXPECT_GT(info->total_memory(), 0u);
    EXPECT_LE(info->used_memory(), info->total_memory());
    EXPECT_EQ(info->cpu_usages().size(), std::thread::hardware_concurrency());
    // Some load over a busy spell on every processor.
    info->refresh();
    std::atomic<bool> done{false};
    std::vector<std::thread> spinners;
    // One spinner per processor, so the load does not depend on which processor the scheduler
    // picks.
    for (unsigned i = 0; i < std::thread::hardware_concurrency(); ++i)
        spinners.emplace_back([&] {
            volatile std::uint64_t x = 0;
            while (!done) x = x + 1;
        });
    std::this_thread::sleep_for(200ms);
    info->refresh_cpu_usage();
    // The spinners leave their loops only on this flag, so it must be set before the joins. The
    // second sample above was taken while they were still running.
    done = true;
    for (auto& t : spinners) t.join();
    float sum = 0;
    for (float u : info->cpu_usages()) {
        EXPECT_GE(u, 0.0f);
        EXPECT_LE(u, 100.0f);
        sum += u;
    }
    // Only some load is required, since the share the spinners really get depends on what else the
    // machine is doing.
    EXPECT_GT(sum, 0.0f);
}

}  // namespace
}  // namespace qv::whisper_engine
