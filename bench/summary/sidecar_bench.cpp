// The local LLM server manager's cost per exchange: a 32 KiB generate line out and a 16 KiB reply
// line back through SidecarManager::send_request, against a raw pipe round trip of the same bytes
// to the same fake server (also started under `nice -n 10`). The two are interleaved in one loop so
// that both see the same machine load; the reported ratio is manager time / raw time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "summary/summary_engine/sidecar.hpp"
#include "support/build_paths.hpp"
#include "util/proc.hpp"

namespace {

using namespace std::chrono_literals;
using qv::summary::summary_engine::Request;
using qv::summary::summary_engine::SidecarLimits;
using qv::summary::summary_engine::SidecarManager;
using Clock = std::chrono::steady_clock;

constexpr std::size_t LINE_BYTES = 32 * 1024;
constexpr std::size_t REPLY_BYTES = 16 * 1024;
constexpr std::size_t REPLY_OVERHEAD = sizeof(R"({"type":"response","text":""})") - 1;

std::string prompt_line() {
    Request r;
    r.model_path = "/models/summary/bench.gguf";
    r.max_tokens = 4096;
    r.context_size = 32768;
    const std::size_t overhead = r.to_line().size();
    r.prompt.assign(LINE_BYTES - overhead, 'p');
    return r.to_line();
}

void BM_SidecarExchange(benchmark::State& state) {
    ::setenv("FAKE_TOLVINARD_MODE", "big", 1);
    ::setenv("FAKE_TOLVINARD_REPLY_BYTES", std::to_string(REPLY_BYTES - REPLY_OVERHEAD).c_str(), 1);
    ::unsetenv("FAKE_TOLVINARD_LOG");
    const std::string line = prompt_line();

    SidecarLimits limits;
    limits.health_interval = 1h;  // one ping at the start, none during the run
    limits.idle_interval = 1h;
    auto manager = SidecarManager::with_program(qv::test::in_build(FAKE_TOLVINARD_BINARY), 300, limits);
    if (auto r = manager->ensure_running("/models/summary/bench.gguf"); !r) {
        state.SkipWithError(r.error().message.c_str());
        return;
    }

    qv::proc::Options options;
    options.argv = {"nice", "-n", "10", qv::test::in_build_text(FAKE_TOLVINARD_BINARY)};
    options.stdin_mode = qv::proc::Stdio::pipe;
    options.stderr_mode = qv::proc::Stdio::inherit;
    auto raw = qv::proc::Child::start(options);
    if (!raw) {
        state.SkipWithError(raw.error().c_str());
        return;
    }
    const std::string framed = line + "\n";

    double manager_s = 0, raw_s = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto reply = manager->send_request(line, 60s);
        auto t1 = Clock::now();
        if (!reply || reply->size() != REPLY_BYTES) {
            state.SkipWithError("the manager's exchange failed");
            break;
        }
        auto wrote = raw->write_stdin(framed, 60s);
        auto back = raw->read_line(60s);
        auto t2 = Clock::now();
        if (!wrote || back.status != qv::proc::ReadStatus::line || back.text.size() != REPLY_BYTES) {
            state.SkipWithError("the raw round trip failed");
            break;
        }
        const double m = std::chrono::duration<double>(t1 - t0).count();
        manager_s += m;
        raw_s += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(m);
    }
    const auto n = static_cast<double>(state.iterations());
    if (n > 0 && raw_s > 0) {
        state.counters["manager_us"] = manager_s / n * 1e6;
        state.counters["raw_us"] = raw_s / n * 1e6;
        state.counters["ratio"] = manager_s / raw_s;
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(LINE_BYTES + REPLY_BYTES));
    (void)manager->shutdown();
    raw->close_stdin();
    raw->wait_for(5s);
}
BENCHMARK(BM_SidecarExchange)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
