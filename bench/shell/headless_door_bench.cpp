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
//  - BesideSlowHeaders / BesideOpenStreams: 1,100 connections without the token that send one
//    header line every 4 s, or 1,100 open event streams with it, held for 24 s while a fresh
//    connection's call is made every 2 s: how many were answered and how long they took;
//  - ThreadsAfterBurst: the program's thread count before a burst of 500 calls on their own
//    connections, at its end, and 15 s after it.
//  - HeadWithoutNewline / BodyWithoutLength: 4 connections that send a request line with no end
//    for up to 10 s, or a 1 GiB body of no length on /ipc/: what each sent before the answer, the
//    answer, and the program's peak memory (VmHWM) before and after;
//  - BurstOutcome: 5 bursts of 500 calls on their own connections, then 600 `get_system_resources`
//    calls at once (they are answered one after another): how many were answered 200, 503, or not
//    at all (within 30 s for a burst's call, 240 s for a slow one).
// Times are wall-clock, each call measured on its own (manual time, one iteration).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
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

constexpr int CROWD = 1100;

// The bench holds CROWD connections of its own.
void raise_open_files() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}

// Fresh calls every 2 s for `hold`, while `tick` keeps the crowd busy between them.
void probe_beside(const qv::test::HeadlessProgram& app, benchmark::State& st, std::chrono::seconds hold,
                  const std::function<void()>& tick) {
    std::vector<double> took;
    int answered = 0, probes = 0;
    const auto until = Clock::now() + hold;
    auto next = Clock::now();
    while (Clock::now() < until) {
        tick();
        if (Clock::now() >= next) {
            next = Clock::now() + std::chrono::seconds(2);
            ++probes;
            const auto began = Clock::now();
            HttpProbe p;
            if (p.connect(app.port(), 10) && p.call("is_recording", app.token()) == "200 false") ++answered;
            took.push_back(ms_since(began));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    st.SetIterationTime(percentile(took, 0.5) / 1000.0);
    st.counters["probes"] = probes;
    st.counters["answered"] = answered;
    st.counters["call_p50_ms"] = percentile(took, 0.5);
    st.counters["call_max_ms"] = *std::max_element(took.begin(), took.end());
}

void BM_BesideSlowHeaders(benchmark::State& st) {
    raise_open_files();
    qv::test::HeadlessProgram app;
    if (!started(app, st)) return;
    for (auto _ : st) {
        std::vector<HttpProbe> crowd(CROWD);
        const std::string host = "Host: 127.0.0.1:" + std::to_string(app.port()) + "\r\n";
        int opened = 0;
        for (auto& c : crowd)
            if (c.connect(app.port(), 1) && c.send("POST /ipc/is_recording HTTP/1.1\r\n" + host)) ++opened;
        auto last_line = Clock::now();
        // One more header line on every connection every 4 s; a closed one is opened again.
        auto tick = [&] {
            if (Clock::now() - last_line < std::chrono::seconds(4)) return;
            last_line = Clock::now();
            for (auto& c : crowd)
                if (!c.send("X-Slow: 1\r\n") && c.connect(app.port(), 1))
                    (void)c.send("POST /ipc/is_recording HTTP/1.1\r\n" + host);
        };
        probe_beside(app, st, std::chrono::seconds(24), tick);
        st.counters["crowd_opened"] = opened;
    }
    app.terminate();
}
BENCHMARK(BM_BesideSlowHeaders)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_BesideOpenStreams(benchmark::State& st) {
    raise_open_files();
    qv::test::HeadlessProgram app;
    if (!started(app, st)) return;
    for (auto _ : st) {
        std::vector<HttpProbe> crowd(CROWD);
        const std::string subscribe =
            "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app.port()) +
            "\r\nAuthorization: Bearer " + app.token() + "\r\n\r\n";
        int streaming = 0;
        for (auto& c : crowd)
            if (c.connect(app.port(), 5) && c.send(subscribe) && c.answer() == "200 ") ++streaming;
        probe_beside(app, st, std::chrono::seconds(24), [] {});
        st.counters["streams_open"] = streaming;
    }
    app.terminate();
}
BENCHMARK(BM_BesideOpenStreams)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

long threads_of(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Threads:")) return std::stol(line.substr(8));
    return -1;
}

void BM_ThreadsAfterBurst(benchmark::State& st) {
    raise_open_files();
    qv::test::HeadlessProgram app;
    if (!started(app, st)) return;
    constexpr int BURST = 500;
    for (auto _ : st) {
        const long before = threads_of(app.program().pid());
        std::vector<HttpProbe> conns(BURST);
        std::latch start(BURST);
        std::vector<std::thread> clients;
        std::atomic<int> answered{0};
        const auto began = Clock::now();
        for (int i = 0; i < BURST; ++i)
            clients.emplace_back([&, i] {
                start.arrive_and_wait();
                if (conns[i].connect(app.port(), 10) &&
                    conns[i].call("is_recording", app.token()) == "200 false")
                    ++answered;
            });
        for (auto& c : clients) c.join();
        st.SetIterationTime(ms_since(began) / 1000.0);
        const long at_end = threads_of(app.program().pid());
        conns.clear();
        std::this_thread::sleep_for(std::chrono::seconds(15));
        st.counters["answered"] = answered.load();
        st.counters["threads_before"] = before;
        st.counters["threads_at_end"] = at_end;
        st.counters["threads_15s_later"] = threads_of(app.program().pid());
    }
    app.terminate();
}
BENCHMARK(BM_ThreadsAfterBurst)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The program's peak resident memory in MB (VmHWM), -1 when it cannot be read.
double peak_mb(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    return -1;
}

// Sends `chunk` over `p` until the server stops taking it or `limit` passes; the bytes sent.
std::size_t send_until_refused(HttpProbe& p, const std::string& chunk, std::size_t most,
                               std::chrono::seconds limit) {
    std::size_t sent = 0;
    const auto until = Clock::now() + limit;
    while (sent < most && Clock::now() < until && p.send(chunk)) sent += chunk.size();
    return sent;
}

void BM_HeadWithoutNewline(benchmark::State& st) {
    qv::test::HeadlessProgram app;
    if (!started(app, st)) return;
    constexpr int CONNECTIONS = 4;
    for (auto _ : st) {
        const double before = peak_mb(app.program().pid());
        std::vector<std::size_t> sent(CONNECTIONS);
        std::vector<std::string> answers(CONNECTIONS);
        const auto began = Clock::now();
        std::vector<std::thread> clients;
        for (int i = 0; i < CONNECTIONS; ++i)
            clients.emplace_back([&, i] {
                HttpProbe p;
                if (!p.connect(app.port(), 12)) return;
                sent[i] = send_until_refused(p, "GET /" + std::string(64 * 1024, 'a'), std::size_t{1} << 32,
                                             std::chrono::seconds(10));
                answers[i] = p.answer().substr(0, 3);
            });
        for (auto& c : clients) c.join();
        st.SetIterationTime(ms_since(began) / 1000.0);
        st.counters["peak_mb_before"] = before;
        st.counters["peak_mb_after"] = peak_mb(app.program().pid());
        st.counters["sent_mb_per_connection"] =
            static_cast<double>(std::accumulate(sent.begin(), sent.end(), std::size_t{0})) / CONNECTIONS /
            1e6;
        st.counters["answered_431"] = static_cast<double>(std::count(answers.begin(), answers.end(), "431"));
    }
    app.terminate();
}
BENCHMARK(BM_HeadWithoutNewline)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_BodyWithoutLength(benchmark::State& st) {
    qv::test::HeadlessProgram app;
    if (!started(app, st)) return;
    for (auto _ : st) {
        const double before = peak_mb(app.program().pid());
        const auto began = Clock::now();
        HttpProbe p;
        std::size_t sent = 0;
        std::string answer;
        if (p.connect(app.port(), 60) && p.send("POST /ipc/is_recording HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                std::to_string(app.port()) + "\r\nAuthorization: Bearer " +
                                                app.token() + "\r\nContent-Type: application/json\r\n\r\n")) {
            sent = send_until_refused(p, std::string(1 << 20, ' '), std::size_t{1} << 30,
                                      std::chrono::seconds(60));
            p.finish_sending();
            answer = p.answer().substr(0, 3);
        }
        st.SetIterationTime(ms_since(began) / 1000.0);
        st.counters["peak_mb_before"] = before;
        st.counters["peak_mb_after"] = peak_mb(app.program().pid());
        st.counters["sent_mb"] = static_cast<double>(sent) / 1e6;
        st.counters["status"] = answer.empty() ? 0 : std::stoi(answer);
    }
    app.terminate();
}
BENCHMARK(BM_BodyWithoutLength)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// `count` calls of `command` at once, each on its own connection: the answers' status codes ("" for none).
std::vector<std::string> calls_at_once(const qv::test::HeadlessProgram& app, int count,
                                       const std::string& command, int limit_s) {
    std::vector<std::string> got(static_cast<std::size_t>(count));
    std::latch start(count);
    std::vector<std::thread> clients;
    for (int i = 0; i < count; ++i)
        clients.emplace_back([&, i] {
            HttpProbe p;
            start.arrive_and_wait();
            if (p.connect(app.port(), limit_s))
                got[static_cast<std::size_t>(i)] = p.call(command, app.token()).substr(0, 3);
        });
    for (auto& c : clients) c.join();
    return got;
}

void BM_BurstOutcome(benchmark::State& st) {
    raise_open_files();
    qv::test::HeadlessProgram app;
    if (!started(app, st)) return;
    for (auto _ : st) {
        const auto began = Clock::now();
        std::vector<std::string> bursts;
        for (int i = 0; i < 5; ++i) {
            auto one = calls_at_once(app, 500, "is_recording", 30);
            bursts.insert(bursts.end(), one.begin(), one.end());
        }
        const auto slow = calls_at_once(app, 600, "get_system_resources", 240);
        st.SetIterationTime(ms_since(began) / 1000.0);
        auto count = [](const std::vector<std::string>& v, const char* s) {
            return static_cast<double>(std::count(v.begin(), v.end(), s));
        };
        st.counters["burst_200"] = count(bursts, "200");
        st.counters["burst_503"] = count(bursts, "503");
        st.counters["burst_unanswered"] = count(bursts, "");
        st.counters["slow_200"] = count(slow, "200");
        st.counters["slow_503"] = count(slow, "503");
        st.counters["slow_unanswered"] = count(slow, "");
    }
    app.terminate();
}
BENCHMARK(BM_BurstOutcome)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
