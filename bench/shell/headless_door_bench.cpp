// The headless front door under a browser's pattern of use, against the real program:
//  - CallLatency: `is_recording` over one keep-alive connection against a fresh connection per call,
//    p50 and p99 of each and their ratios (a reused connection must not be slower);
//  - Burst: 200 connections opened at once, each with one call: the p99 of the calls, the segments
//    the clients had to retransmit and the machine's listen-overflow count across the burst (it is
//    machine-wide, so another program's overflow would show too);
//  - FreshCallBesideIdle: a fresh connection's call while 64 keep-alive connections idle between
//    calls, beside the same call to an idle server, in one run.
// Times are wall-clock, each call measured on its own (manual time, one iteration).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <numeric>
#include <thread>
#include <vector>

#include "support/headless_program.hpp"
#include "support/http_probe.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qv::test::HttpProbe;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

bool started(const qv::test::HeadlessProgram& app, benchmark::State& st) {
    if (app.port() == 0) st.SkipWithError("the program did not start");
    return app.port() != 0;
}

// One call on a fresh connection: connect, call, close.
double fresh_call_ms(const qv::test::HeadlessProgram& app, bool& ok) {
    const auto began = Clock::now();
    HttpProbe p;
    ok = p.connect(app.port()) && p.call("is_recording", app.token()) == "200 false";
    return ms_since(began);
}

void BM_CallLatency(benchmark::State& st) {
    qv::test::HeadlessProgram app;
    if (!started(app, st)) return;
    constexpr int CALLS = 300;
    for (auto _ : st) {
        std::vector<double> kept, fresh;
        HttpProbe conn;
        bool ok = conn.connect(app.port());
        for (int i = 0; i < 10 && ok; ++i) ok = conn.call("is_recording", app.token()) == "200 false";
        for (int i = 0; i < CALLS && ok; ++i) {
            const auto began = Clock::now();
            ok = conn.call("is_recording", app.token()) == "200 false";
            kept.push_back(ms_since(began));
            bool fresh_ok = false;
            fresh.push_back(fresh_call_ms(app, fresh_ok));
            ok = ok && fresh_ok;
        }
        if (!ok) {
            st.SkipWithError("a call was not answered");
            return;
        }
        st.SetIterationTime(0.001 * (percentile(kept, 0.5) + percentile(fresh, 0.5)));
        st.counters["keepalive_p50_ms"] = percentile(kept, 0.5);
        st.counters["keepalive_p99_ms"] = percentile(kept, 0.99);
        st.counters["fresh_p50_ms"] = percentile(fresh, 0.5);
        st.counters["fresh_p99_ms"] = percentile(fresh, 0.99);
        st.counters["ratio_p50"] = percentile(kept, 0.5) / percentile(fresh, 0.5);
        st.counters["ratio_p99"] = percentile(kept, 0.99) / percentile(fresh, 0.99);
    }
    app.terminate();
}
BENCHMARK(BM_CallLatency)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Burst(benchmark::State& st) {
    qv::test::HeadlessProgram app;
    if (!started(app, st)) return;
    constexpr int BURST = 200;
    for (auto _ : st) {
        std::vector<double> took(BURST);
        std::vector<unsigned> retransmits(BURST);
        std::vector<char> answered(BURST, 0);
        const long long overflows_before = qv::test::listen_overflows();
        const auto began = Clock::now();
        {
            std::latch start(BURST);
            std::vector<std::thread> clients;
            for (int i = 0; i < BURST; ++i)
                clients.emplace_back([&, i] {
                    HttpProbe p;
                    start.arrive_and_wait();
                    const auto t = Clock::now();
                    answered[i] = p.connect(app.port()) && p.call("is_recording", app.token()) == "200 false";
                    took[i] = ms_since(t);
                    retransmits[i] = p.retransmits();
                });
            for (auto& c : clients) c.join();
        }
        const double all_ms = ms_since(began);
        const long long overflows_after = qv::test::listen_overflows();
        st.SetIterationTime(all_ms / 1000.0);
        st.counters["answered"] = static_cast<double>(std::count(answered.begin(), answered.end(), 1));
        st.counters["call_p50_ms"] = percentile(took, 0.5);
        st.counters["call_p99_ms"] = percentile(took, 0.99);
        st.counters["call_max_ms"] = *std::max_element(took.begin(), took.end());
        st.counters["client_retransmits"] = std::accumulate(retransmits.begin(), retransmits.end(), 0.0);
        st.counters["listen_overflows"] = static_cast<double>(overflows_after - overflows_before);
    }
    app.terminate();
}
BENCHMARK(BM_Burst)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FreshCallBesideIdle(benchmark::State& st) {
    qv::test::HeadlessProgram app;
    if (!started(app, st)) return;
    for (auto _ : st) {
        bool ok = true;
        std::vector<double> quiet;
        for (int i = 0; i < 20; ++i) {
            bool one = false;
            quiet.push_back(fresh_call_ms(app, one));
            ok = ok && one;
        }
        std::vector<HttpProbe> idle(64);
        for (auto& p : idle)
            ok = ok && p.connect(app.port()) && p.call("is_recording", app.token()) == "200 false";
        std::vector<double> beside;
        for (int i = 0; i < 20; ++i) {
            bool one = false;
            beside.push_back(fresh_call_ms(app, one));
            ok = ok && one;
        }
        if (!ok) {
            st.SkipWithError("a call was not answered");
            return;
        }
        st.SetIterationTime(percentile(beside, 0.5) / 1000.0);
        st.counters["idle_server_p50_ms"] = percentile(quiet, 0.5);
        st.counters["beside_64_idle_p50_ms"] = percentile(beside, 0.5);
        st.counters["beside_64_idle_max_ms"] = *std::max_element(beside.begin(), beside.end());
        st.counters["ratio_p50"] = percentile(beside, 0.5) / percentile(quiet, 0.5);
    }
    app.terminate();
}
BENCHMARK(BM_FreshCallBesideIdle)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
