// The headless front door under a browser's pattern of use, against the real program:
//  - CallLatency: `is_recording` over one keep-alive connection against a fresh connection per call,
//    p50 and p99 of each and their ratios (a reused connection must not be slower);
//  - Burst: 200 connections opened at once, each with one call: the p99 of the calls, the segments
//    the clients had to retransmit and the machine's listen-overflow count across the burst (it is
//    machine-wide, so another program's overflow would show too);
//  - FreshCallBesideIdle: a fresh connection's call while 64 keep-alive connections idle between
//    calls, beside the same call to an idle server, in one run.
//  - CallsPerSecond: back-to-back calls of a command that answers at once over one keep-alive
//    connection, beside the same request and answer against a bare loopback HTTP server in the same
//    run: calls per second of each and their ratio.
// Times are wall-clock, each call measured on its own (manual time, one iteration).
#include <benchmark/benchmark.h>
#include <httplib.h>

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

// Calls per second of `calls` back-to-back `is_recording` calls on one connection to `port`.
double calls_per_second(int port, const std::string& token, int calls, bool& ok) {
    HttpProbe conn;
    ok = conn.connect(port);
    for (int i = 0; i < 20 && ok; ++i) ok = conn.call("is_recording", token) == "200 false";
    const auto began = Clock::now();
    for (int i = 0; i < calls && ok; ++i) ok = conn.call("is_recording", token) == "200 false";
    return calls / (ms_since(began) / 1000.0);
}

void BM_CallsPerSecond(benchmark::State& st) {
    qv::test::HeadlessProgram app;
    if (!started(app, st)) return;
    // The same request and answer with nothing behind them: a loopback HTTP round trip.
    httplib::Server bare;
    bare.set_keep_alive_max_count(1000);
    bare.set_tcp_nodelay(true);
    bare.Post(R"(/ipc/(.+))", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("false", "application/json");
    });
    const int bare_port = bare.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { bare.listen_after_bind(); });
    while (!bare.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Below the door's limit of calls per connection.
    constexpr int CALLS = 900;
    for (auto _ : st) {
        bool ok_door = false, ok_bare = false;
        const double door = calls_per_second(app.port(), app.token(), CALLS, ok_door);
        const double raw = calls_per_second(bare_port, app.token(), CALLS, ok_bare);
        if (!ok_door || !ok_bare) {
            st.SkipWithError("a call was not answered");
            break;
        }
        st.SetIterationTime(CALLS / door);
        st.counters["door_calls_per_s"] = door;
        st.counters["bare_calls_per_s"] = raw;
        st.counters["ratio"] = door / raw;
    }
    bare.stop();
    serving.join();
    app.terminate();
}
BENCHMARK(BM_CallsPerSecond)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
