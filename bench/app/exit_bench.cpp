// SIGTERM to process end for an idle headless program, with an open database and with none (first
// launch), in one run: each program is started, answers one call over a keep-alive connection that
// its client then leaves open and idle (as a browser or a script's session does), idles for a moment,
// and is sent SIGTERM; the time until it has exited is measured (manual time), over a few runs.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/headless_program.hpp"
#include "support/http_probe.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

qv::test::ProgramOptions with_data_home(const fs::path& data_home) {
    qv::test::ProgramOptions options;
    options.env = {{"XDG_DATA_HOME", data_home.string()}};
    return options;
}

// Starts the program in `data_home`, lets it idle, and returns the seconds from SIGTERM to its exit
// (negative when it did not start or end).
double sigterm_to_exit(const fs::path& data_home) {
    qv::test::HeadlessProgram app(with_data_home(data_home));
    if (app.port() == 0 || !app.program().wait_log("Initializing bundled templates directory...")) return -1;
    qv::test::HttpProbe session;
    if (!session.connect(app.port()) || session.call("is_recording", app.token()) != "200 false") return -1;
    std::this_thread::sleep_for(std::chrono::seconds(1));  // idle: start-up work and the call are done
    const auto began = Clock::now();
    ::kill(app.program().pid(), SIGTERM);
    auto status = app.program().wait_for(std::chrono::seconds(30));
    if (!status || *status != 0) return -1;
    return std::chrono::duration<double>(Clock::now() - began).count();
}

void BM_SigtermExitWithDatabaseAgainstNone(benchmark::State& st) {
    const fs::path none = qv::test::make_temp_dir("no-db");
    const fs::path with_db = qv::test::make_temp_dir("with-db");
    {
        qv::test::HeadlessProgram app(with_data_home(with_db));
        if (app.port() == 0 || app.call("initialize_fresh_database") != "200 null") {
            st.SkipWithError("could not create the database");
            return;
        }
        app.terminate();
    }
    constexpr int RUNS = 3;
    for (auto _ : st) {
        double total_none = 0, total_db = 0;
        for (int i = 0; i < RUNS; ++i) {
            const double a = sigterm_to_exit(none);
            const double b = sigterm_to_exit(with_db);
            if (a < 0 || b < 0) {
                st.SkipWithError("a program did not start or exit cleanly");
                return;
            }
            total_none += a;
            total_db += b;
        }
        st.SetIterationTime(total_db / RUNS);
        st.counters["no_database_ms"] = 1000 * total_none / RUNS;
        st.counters["open_database_ms"] = 1000 * total_db / RUNS;
        st.counters["ratio"] = total_db / total_none;
    }
}
BENCHMARK(BM_SigtermExitWithDatabaseAgainstNone)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
