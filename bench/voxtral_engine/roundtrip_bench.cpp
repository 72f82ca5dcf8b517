// One 10 ms "audio" line through Helper::command until the fake server's echo comes back through the
// broadcast, against the bare round trip of the same line over a pipe to the same echoing fake.
// Both sides pay the fake's interpreter; the ratio is what the channel (writer task, reader task,
// JSON parse, broadcast) adds. Reports p50 and p99 per side and the ratio of the means.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/build_paths.hpp"
#include "support/ratio_reporter.hpp"
#include "util/proc.hpp"
#include "voxtral_engine/engine.hpp"
#include "voxtral_engine/fake_server.hpp"
#include "voxtral_engine/pinned.hpp"

namespace {

namespace fs = std::filesystem;
namespace vx = qv::voxtral_engine;
using Clock = std::chrono::steady_clock;

// The scenario: a ready line for 480 ms and an echo of every "audio" line.
fs::path setup_fake() {
    static fs::path dir =
        qv::bench::use_fake_sepharune("voxtral-bench", {{"replies", {{"audio", {{{"echo", true}}}}}}});
    return dir;
}

// 10 ms of 16 kHz 16-bit mono as base64 text (320 bytes -> 428 characters).
vx::Json audio_line(std::uint64_t n) {
    return vx::Json{{"type", "audio"},
                    {"session_id", "bench-1"},
                    {"channel", "mic"},
                    {"seq", n},
                    {"pcm", std::string(428, 'A')}};
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void report(benchmark::State& st, const std::vector<double>& us) {
    st.counters["p50_us"] = percentile(us, 0.5);
    st.counters["p99_us"] = percentile(us, 0.99);
}

void BM_HelperCommandEcho(benchmark::State& st) {
    setup_fake();
    if (auto ready = vx::ensure_ready(480); !ready) {
        st.SkipWithError(ready.error().c_str());
        return;
    }
    auto helper = vx::current_helper();
    auto rx = helper->subscribe();
    std::vector<double> us;
    std::uint64_t n = 0;
    for (auto _ : st) {
        const auto t0 = Clock::now();
        if (!helper->command(audio_line(++n))) {
            st.SkipWithError("command failed");
            break;
        }
        auto item = rx.recv_for(std::chrono::seconds(10));
        if (item.status != vx::BroadcastStatus::Value) {
            st.SkipWithError("no echo");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    report(st, us);
    vx::shutdown();
}

void BM_BarePipeEcho(benchmark::State& st) {
    setup_fake();
    qv::proc::Options o;
    o.argv = {"/usr/bin/python3",   qv::test::in_build_text(FAKE_SEPHARUNE_SCRIPT),
              "--delay-ms",         "480",
              "--encoder-batch-ms", "320"};
    o.stdin_mode = qv::proc::Stdio::pipe;
    o.stderr_mode = qv::proc::Stdio::inherit;
    auto child = qv::proc::Child::start(o);
    if (!child || child->read_line(std::chrono::seconds(30)).status != qv::proc::ReadStatus::line) {
        st.SkipWithError("fake did not start");
        return;
    }
    std::vector<double> us;
    std::uint64_t n = 0;
    for (auto _ : st) {
        const auto t0 = Clock::now();
        const std::string line = nlohmann::json(audio_line(++n)).dump() + "\n";
        if (!child->write_stdin(line, std::chrono::seconds(10)) ||
            child->read_line(std::chrono::seconds(10)).status != qv::proc::ReadStatus::line) {
            st.SkipWithError("no echo");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    report(st, us);
}

BENCHMARK(BM_HelperCommandEcho)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BarePipeEcho)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return qv::bench::run_with_ratio(argc, argv, "BM_HelperCommandEcho/iterations:2000/real_time",
                                     "BM_BarePipeEcho/iterations:2000/real_time", "helper / bare pipe");
}
