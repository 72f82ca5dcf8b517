// The Linux backend of SystemInfo: /proc/meminfo and /proc/stat.
#include <sched.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/system_info.hpp"

namespace qv::platform {
namespace {

// One processor's cumulative ticks.
struct CpuTicks {
    // Ticks spent neither idle nor waiting for input or output.
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
};

class ProcSystemInfo final : public SystemInfo {
public:
    // The first refresh has no earlier sample to compare with, so the usages start at zero and the
    // next refresh gives the first real figures.
    ProcSystemInfo() { refresh(); }

    void refresh() override {
        read_memory();
        refresh_cpu_usage();
    }

    void refresh_cpu_usage() override {
        std::vector<CpuTicks> now;
        // If the ticks cannot be read, the earlier usages and the earlier sample both stay in
        // place.
        if (!read_cpu_ticks(now)) return;
        std::vector<float> usages(now.size(), 0.0f);
        // Usage is the share of busy ticks since the last call. If total goes from 1000 to 1200
        // and busy from 300 to 350, the result is 50 / 200, or 25 percent. When the number of
        // processors has changed, the samples do not pair up and this round reports zeros.
        if (previous_.size() == now.size()) {
            for (std::size_t i = 0; i < now.size(); ++i) {
                const std::uint64_t total = now[i].total - previous_[i].total;
                const std::uint64_t busy = now[i].busy - previous_[i].busy;
                // The unsigned differences above wrap if a counter went backwards, so they are
                // used only after this check. It also rules out a division by zero when two calls
                // fall within one tick.
                if (now[i].total >= previous_[i].total && now[i].busy >= previous_[i].busy && total > 0)
                    usages[i] =
                        static_cast<float>(static_cast<double>(busy) / static_cast<double>(total) * 100.0);
            }
        }
        previous_ = std::move(now);
        usages_ = std::move(usages);
    }

    std::uint64_t total_memory() const override { return total_; }
    std::uint64_t used_memory() const override { return used_; }
    std::vector<float> cpu_usages() const override { return usages_; }

private:
    void read_memory() {
        std::ifstream in("/proc/meminfo");
        if (!in) return;
        std::optional<std::uint64_t> total_kb, available_kb;
        std::string key;
        std::uint64_t value = 0;
        std::string unit;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            if (!(fields >> key >> value)) continue;
            if (key == "MemTotal:") total_kb = value;
            if (key == "MemAvailable:") available_kb = value;
        }
        // Both values are needed; without them the last figures stay.
        if (!total_kb || !available_kb) return;
        total_ = *total_kb * 1024;
        // The file counts in units of 1024 bytes. A total of 16000000 with 10000000 available
        // gives 6000000 * 1024 = 6144000000 bytes used. The comparison keeps the subtraction from
        // wrapping.
        used_ = *total_kb >= *available_kb ? (*total_kb - *available_kb) * 1024 : 0;
    }

    // The "cpuN" lines: user nice system idle iowait irq softirq steal (guest time is already in user).
    static bool read_cpu_ticks(std::vector<CpuTicks>& out) {
        std::ifstream in("/proc/stat");
        if (!in) return false;
        std::string line;
        while (std::getline(in, line)) {
            // The digit check skips the summary line, where a space follows "cpu", and the size
            // check makes line[3] readable.
            if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9') continue;
            std::istringstream fields(line);
            std::string name;
            fields >> name;
            std::uint64_t v[8] = {};
            // Columns that the kernel does not supply count as zero.
            for (auto& x : v)
                if (!(fields >> x)) x = 0;
            CpuTicks t;
            for (auto x : v) t.total += x;
            // For "cpu0 100 0 50 800 50 0 0 0" the total is 1000, and taking off idle 800 and
            // iowait 50 leaves 150 busy.
            t.busy = t.total - v[3] - v[4];
            out.push_back(t);
        }
        return !out.empty();
    }

    std::uint64_t total_ = 0;
    std::uint64_t used_ = 0;
    std::vector<CpuTicks> previous_;
    std::vector<float> usages_;
};

}  // namespace

std::shared_ptr<SystemInfo> open_system_info() { return std::make_shared<ProcSystemInfo>(); }

unsigned usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the processors this thread may run on, so a program limited to 2 of 8 gets 2. The
    // fallback may return 0 when the number is unknown; that becomes 1, so callers can divide by
    // the result.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

}  // namespace qv::platform
