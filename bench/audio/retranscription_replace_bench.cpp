// Replacing a 5,000-row transcript that carries 200 speaker corrections, against SQLite inserting
// the same 5,000 rows in one transaction in the same run. "ratio_to_inserts" is the replacement's
// time over the plain inserts' time (both on a migrated file database).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/retranscription/replace.hpp"
#include "database/manager.hpp"
#include "support/scratch_main.hpp"

namespace {

namespace fs = std::filesystem;
using qv::audio::recording::StoredTranscriptSegment;

// ROWS / CORRECTIONS is the spacing of the corrected rows, here 25. It must divide evenly for the
// count to be right (300 corrections would give a spacing of 16 and 313 corrected rows), and
// CORRECTIONS above ROWS would make the spacing zero and the modulo in seed() invalid.
constexpr int ROWS = 5000;
constexpr int CORRECTIONS = 200;

fs::path work_dir() { return fs::temp_directory_path() / "qv-retranscription-replace-bench"; }

// Old rows of 2 s each alternating two speakers; every 25th row corrected to a third speaker. New rows
// are the same intervals, so every correction is carried.
void seed(qv::database::Connection& conn) {
    (void)conn.execute_script(
        "DELETE FROM speaker_overrides; DELETE FROM transcripts; DELETE FROM meetings;"
        "INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES ('m1', 'Bench', 't', 't', "
        "'/tmp');");
    // One transaction around all the inserts, since SQLite would otherwise commit each statement
    // by itself and make the seeding much slower.
    auto tx = qv::database::Transaction::begin(conn);
    for (int i = 0; i < ROWS; ++i) {
        auto stmt = tx->connection().prepare(
            "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, "
            "duration, speaker) VALUES (?, 'm1', 'old words', 't', ?, ?, 2.0, ?)");
        // Row 3, for example, covers 6.0 to 8.0 s and belongs to system:S1; even rows belong to
        // system:S2.
        stmt->bind_all("old-" + std::to_string(i), i * 2.0, i * 2.0 + 2.0,
                       std::string(i % 2 ? "system:S1" : "system:S2"));
        (void)stmt->execute();
        // Rows 0, 25, 50 and so on up to 4975 go on to get an override, 200 in total.
        if (i % (ROWS / CORRECTIONS) != 0) continue;
        auto o = tx->connection().prepare(
            "INSERT INTO speaker_overrides (transcript_id, meeting_id, speaker) VALUES (?, 'm1', 'system:S3')");
        o->bind_all("old-" + std::to_string(i));
        (void)o->execute();
    }
    (void)tx->commit();
}

// The generation is part of each id, so row 17 of the second pass is "new-2-17" and ids differ
// between iterations. The times repeat the formula in seed(), which is what lets each new row line
// up with one old row; change both together.
std::vector<StoredTranscriptSegment> new_rows(int generation) {
    std::vector<StoredTranscriptSegment> rows;
    rows.reserve(ROWS);
    for (int i = 0; i < ROWS; ++i)
        rows.push_back({"new-" + std::to_string(generation) + "-" + std::to_string(i), "new words",
                        "2026-12-16T10:00:00+00:00", i * 2.0, i * 2.0 + 2.0, 2.0});
    return rows;
}

void BM_ReplaceWithCorrections(benchmark::State& state) {
    std::error_code ec;
    // Clears what an earlier run may have left, so the database starts out empty. The error code
    // overload keeps a failed removal from throwing.
    fs::remove_all(work_dir(), ec);
    fs::create_directories(work_dir());
    auto manager = qv::database::DatabaseManager::create(work_dir() / "db.sqlite", work_dir() / "legacy.db");
    if (!manager) {
        state.SkipWithError(manager.error().to_string().c_str());
        return;
    }
    auto conn = manager->pool().acquire();
    double replace_s = 0, insert_s = 0;
    int generation = 0;
    for (auto _ : state) {
        // Seeding and building the rows stay out of the benchmark's own time. That time still
        // covers the replacement and the reference together, so the two are also clocked
        // separately for the counters.
        state.PauseTiming();
        // Each pass needs this reset: the previous one left its replaced rows and 5,000 reference
        // rows in the meeting, and seed() deletes them before restoring the old rows and their
        // corrections.
        seed(**conn);
        const auto rows = new_rows(++generation);
        state.ResumeTiming();

        auto started = std::chrono::steady_clock::now();
        {
            // The commit falls inside the clocked span here and in the reference below, so both
            // sides pay for writing to the file.
            auto tx = qv::database::Transaction::begin(conn->get());
            auto done = qv::audio::retranscription::replace_transcript_keeping_speakers(*tx, "m1", rows);
            if (!done) {
                state.SkipWithError(done.error().c_str());
                return;
            }
            (void)tx->commit();
        }
        replace_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

        // The reference: the same rows inserted plainly (under fresh ids) in one transaction.
        started = std::chrono::steady_clock::now();
        {
            auto tx = qv::database::Transaction::begin(conn->get());
            for (const auto& row : rows) {
                // The statement is prepared again for every row, so the reference time includes
                // 5,000 prepares as well as the inserts.
                auto stmt = tx->connection().prepare(
                    "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, "
                    "audio_end_time, duration, speaker) VALUES (?, 'm1', ?, ?, ?, ?, ?, 'system:S1')");
                stmt->bind_all("ref-" + row.id, row.text, row.timestamp, row.audio_start_time, row.audio_end_time,
                               row.duration);
                (void)stmt->execute();
            }
            (void)tx->commit();
        }
        insert_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    state.counters["replace_ms"] = replace_s * 1000.0 / static_cast<double>(state.iterations());
    state.counters["insert_ms"] = insert_s * 1000.0 / static_cast<double>(state.iterations());
    // Both sums cover the same iterations, so the count cancels out: 0.6 s against 0.3 s gives 2.0
    // however many passes ran. The guard avoids dividing by zero when nothing was timed.
    state.counters["ratio_to_inserts"] = insert_s > 0 ? replace_s / insert_s : 0;
}
// Real time is reported because waiting for the disk would not show up in CPU time; it also
// matches the steady clock behind the counters.
BENCHMARK(BM_ReplaceWithCorrections)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return qv::bench::run_then_remove(argc, argv, work_dir()); }
