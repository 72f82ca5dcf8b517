// Start-up open time of the app database: opening an existing, migrated database that holds 1,000
// meetings (pool, first connection, migration check), beside creating and migrating a new file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "database/manager.hpp"

namespace fs = std::filesystem;
using qv::database::DatabaseManager;
using qv::database::DatabasePaths;

namespace {

fs::path temp_dir() {
    // mkdtemp replaces the X's in this string, so each call yields a new, empty directory.
    // Removing it is left to the caller.
    std::string tmpl = (fs::temp_directory_path() / "qv-db-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
}

// A migrated database with `meetings` meetings of `lines` transcript lines each.
fs::path library(int meetings, int lines) {
    const fs::path dir = temp_dir();
    auto manager = DatabaseManager::open_in(dir);
    if (!manager) std::abort();
    {
        // The connection, transaction and statements live in this inner block, so they are gone
        // before cleanup runs on the manager.
        auto conn = manager->pool().acquire();
        auto tx = qv::database::Transaction::begin(conn->get());
        // $3 appears twice, so four bound values fill five columns and both timestamps are equal.
        auto meeting = conn->get().prepare(
            "INSERT INTO meetings (id, title, created_at, updated_at, folder_path) "
            "VALUES ($1, $2, $3, $3, $4)");
        auto line = conn->get().prepare(
            "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, "
            "audio_start_time, audio_end_time, duration, speaker) "
            "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)");
        for (int m = 0; m < meetings; ++m) {
            const std::string id = "meeting-" + std::to_string(m);
            meeting->bind_all(id, "Weekly sync " + std::to_string(m), "2026-12-15T10:00:00+00:00",
                              "/home/user/Videos/quorvantelix-v2-recordings/" + id);
            if (!meeting->execute()) std::abort();
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // both statements are reset after every row.
            meeting->reset();
            for (int l = 0; l < lines; ++l) {
                line->bind_all(id + "-" + std::to_string(l), id,
                               "A sentence of an ordinary meeting, long enough to look like speech.",
                               "00:00:01", l * 3.0, l * 3.0 + 2.5, 2.5, "system:S1");
                if (!line->execute()) std::abort();
                line->reset();
            }
        }
        if (!tx->commit()) std::abort();
    }
    manager->cleanup();
    return dir;
}

// The argument is the number of lines per meeting. With 0 and 100 the library holds none or
// 100,000 transcript rows, which shows whether opening time grows with the data.
void BM_OpenMigratedDatabaseWith1000Meetings(benchmark::State& state) {
    const fs::path dir = library(1000, static_cast<int>(state.range(0)));
    state.counters["file_MiB"] =
        static_cast<double>(fs::file_size(DatabasePaths::in(dir).database)) / (1 << 20);
    for (auto _ : state) {
        auto manager = DatabaseManager::open_in(dir);
        if (!manager) state.SkipWithError("open failed");
        // The clock is stopped around cleanup, so its cost is not added to that of opening.
        state.PauseTiming();
        manager->cleanup();
        state.ResumeTiming();
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_OpenMigratedDatabaseWith1000Meetings)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_CreateAndMigrateNewDatabase(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        // Every pass needs its own empty directory: in a reused one open_in would find the
        // database of the pass before and have nothing to create. Making and deleting the
        // directory are both kept off the clock.
        const fs::path dir = temp_dir();
        state.ResumeTiming();
        auto manager = DatabaseManager::open_in(dir);
        if (!manager) state.SkipWithError("create failed");
        state.PauseTiming();
        manager->cleanup();
        fs::remove_all(dir);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CreateAndMigrateNewDatabase)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
