// Run-time costs: a channel round trip between two threads and the latency from spawn() to the
// task running.
#include <benchmark/benchmark.h>

#include <atomic>
#include <latch>
#include <thread>

#include "rt/channel.hpp"
#include "rt/executor.hpp"
#include "rt/oneshot.hpp"

namespace {

using qv::rt::Channel;

// One iteration: a value goes to the echo thread through `ping` and comes back through `pong`.
void channel_round_trip(benchmark::State& state, Channel<int> ping, Channel<int> pong) {
    std::thread echo([ping, pong]() mutable {
        while (auto v = ping.recv()) pong.send(*v);
        pong.close();
    });
    int i = 0;
    for (auto _ : state) {
        ping.send(i++);
        benchmark::DoNotOptimize(pong.recv());
    }
    ping.close();
    echo.join();
    state.SetItemsProcessed(state.iterations());
}

void BM_ChannelRoundTripBounded(benchmark::State& state) {
    auto cap = static_cast<std::size_t>(state.range(0));
    channel_round_trip(state, Channel<int>::bounded(cap), Channel<int>::bounded(cap));
}
BENCHMARK(BM_ChannelRoundTripBounded)->Arg(1)->Arg(64)->UseRealTime();

void BM_ChannelRoundTripUnbounded(benchmark::State& state) {
    channel_round_trip(state, Channel<int>::unbounded(), Channel<int>::unbounded());
}
BENCHMARK(BM_ChannelRoundTripUnbounded)->UseRealTime();

// Throughput of one producer and one consumer without waiting for each reply.
void BM_ChannelStream(benchmark::State& state) {
    auto ch = state.range(0) == 0 ? Channel<int>::unbounded()
                                  : Channel<int>::bounded(static_cast<std::size_t>(state.range(0)));
    constexpr int BATCH = 10'000;
    for (auto _ : state) {
        std::thread consumer([ch]() mutable {
            for (int i = 0; i < BATCH; ++i) benchmark::DoNotOptimize(ch.recv());
        });
        for (int i = 0; i < BATCH; ++i) ch.send(i);
        consumer.join();
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_ChannelStream)->Arg(0)->Arg(16)->Arg(1024)->UseRealTime();

// From spawn() until the task body runs, on a warm pool (idle workers waiting).
void BM_SpawnToRun(benchmark::State& state) {
    qv::rt::Executor ex;
    for (auto _ : state) {
        std::latch ran(1);
        auto h = ex.spawn("bench", [&] { ran.count_down(); });
        ran.wait();
        h.join();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpawnToRun)->UseRealTime();

// The same when every task must start a new worker (all others are busy).
void BM_SpawnToRunColdWorker(benchmark::State& state) {
    qv::rt::Executor ex(qv::rt::Executor::Options{.name = "bench-cold",
                                                  .min_workers = 0,
                                                  .max_workers = 512,
                                                  .idle_timeout = std::chrono::milliseconds(0)});
    for (auto _ : state) {
        std::latch ran(1);
        auto h = ex.spawn("bench", [&] { ran.count_down(); });
        ran.wait();
        h.join();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpawnToRunColdWorker)->UseRealTime();

void BM_SpawnBlockingRoundTrip(benchmark::State& state) {
    qv::rt::Executor ex;
    for (auto _ : state) benchmark::DoNotOptimize(ex.spawn_blocking([] { return 1; }).get());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpawnBlockingRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
