// The repositories beside SQLite's own rate for the same rows, in the same run:
// - saving a 3-hour meeting (5,000 lines) through save_transcript (one transaction) beside a raw
//   prepared insert of the same 5,000 rows in one transaction, with cheap ids and with ids of the
//   stored form;
// - reading one page of a meeting and searching a library of 1,000 meetings x 1,000 lines, beside
//   a raw indexed page query and a raw LIKE scan over the same rows; the search also over the same
//   library with one line in 100 corrected.
// The run ends with the ratio of each figure to its raw one.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "database/manager.hpp"
#include "database/repositories/common.hpp"
#include "database/repositories/meeting.hpp"
#include "database/repositories/transcript.hpp"
#include "support/ratio_reporter.hpp"

namespace fs = std::filesystem;
using namespace qv::database;
using namespace qv::database::repositories;

namespace {

constexpr int MEETING_LINES = 5000;
constexpr int LIBRARY_MEETINGS = 1000;
constexpr int LIBRARY_LINES = 1000;

fs::path temp_dir() {
    std::string tmpl = (fs::temp_directory_path() / "qv-repo-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
}

std::string line_text(int i) {
    // Mostly ASCII speech, one line in 50 with accented letters, one in 997 naming the budget.
    std::string t = "We went through item " + std::to_string(i) + " of the plan and agreed on the next steps";
    if (i % 50 == 0) t += " avec Éric et Zoë";
    if (i % 997 == 0) t += " and the Budget review";
    return t;
}

std::vector<TranscriptSegment> three_hour_meeting() {
    std::vector<TranscriptSegment> lines;
    lines.reserve(MEETING_LINES);
    for (int i = 0; i < MEETING_LINES; ++i) {
        TranscriptSegment s;
        s.text = line_text(i);
        s.timestamp = "00:00:00";
        s.source = i % 2 ? "system:S1" : "mic:S1";
        s.audio_start_time = i * 2.16;
        s.audio_end_time = i * 2.16 + 2.0;
        s.duration = 2.0;
        lines.push_back(std::move(s));
    }
    return lines;
}

DatabaseManager open_new() {
    auto m = DatabaseManager::open_in(temp_dir());
    if (!m) std::abort();
    return std::move(*m);
}

void BM_SaveTranscript5000Lines(benchmark::State& state) {
    auto db = open_new();
    const auto lines = three_hour_meeting();
    for (auto _ : state) {
        auto id = transcript::TranscriptsRepository::save_transcript(db.pool(), "Quarterly planning", lines,
                                                                     std::nullopt, std::nullopt);
        if (!id) state.SkipWithError(id.error().to_string().c_str());
    }
    state.SetItemsProcessed(state.iterations() * MEETING_LINES);
}
BENCHMARK(BM_SaveTranscript5000Lines)->Unit(benchmark::kMillisecond);

// SQLite's own rate for the same rows: one meeting row and 5,000 prepared line inserts in one
// transaction, with ids made the cheap way ("raw-N-i", which sort together in the primary-key
// index) or, as the stored form has them, "transcript-" and a random UUID (spread over the index).
void raw_insert(benchmark::State& state, bool uuid_ids) {
    auto db = open_new();
    const auto lines = three_hour_meeting();
    int run = 0;
    for (auto _ : state) {
        auto conn = db.pool().acquire();
        auto tx = Transaction::begin(conn->get());
        const std::string mid = "raw-" + std::to_string(run++);
        auto m = conn->get().prepare(
            "INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES (?, ?, ?, ?, ?)");
        m->bind_all(mid, "Quarterly planning", "2026-12-15T10:00:00+00:00", "2026-12-15T10:00:00+00:00",
                    nullptr);
        if (!m->execute()) std::abort();
        auto st = conn->get().prepare(
            "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, "
            "audio_end_time, "
            "duration, speaker) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
        for (int i = 0; i < MEETING_LINES; ++i) {
            const auto& l = lines[static_cast<std::size_t>(i)];
            st->bind_all(uuid_ids ? "transcript-" + new_uuid_v4() : mid + "-" + std::to_string(i), mid,
                         l.text, l.timestamp, l.audio_start_time, l.audio_end_time, l.duration, l.source);
            if (!st->execute()) std::abort();
            st->reset();
        }
        if (!tx->commit()) std::abort();
    }
    state.SetItemsProcessed(state.iterations() * MEETING_LINES);
}
void BM_RawInsert5000Lines(benchmark::State& state) { raw_insert(state, false); }
BENCHMARK(BM_RawInsert5000Lines)->Unit(benchmark::kMillisecond);
void BM_RawInsert5000LinesUuidIds(benchmark::State& state) { raw_insert(state, true); }
BENCHMARK(BM_RawInsert5000LinesUuidIds)->Unit(benchmark::kMillisecond);

// A library built with raw inserts (its build time is not measured). With `edits`, one line in 100
// carries a correction that keeps its words and one in 1,000 is hidden, as a user's library would.
std::unique_ptr<DatabaseManager> build_library(bool edits) {
    auto m = std::make_unique<DatabaseManager>(open_new());
    auto conn = m->pool().acquire();
    auto tx = Transaction::begin(conn->get());
    auto meeting =
        conn->get().prepare("INSERT INTO meetings (id, title, created_at, updated_at) VALUES (?, ?, ?, ?)");
    auto line = conn->get().prepare(
        "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, "
        "audio_end_time, "
        "duration, speaker) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    auto edit = conn->get().prepare(
        "INSERT INTO transcript_edits (transcript_id, meeting_id, edited_text, hidden, original_text) "
        "VALUES (?, ?, ?, ?, ?)");
    for (int mi = 0; mi < LIBRARY_MEETINGS; ++mi) {
        const std::string id = "meeting-" + std::to_string(mi);
        meeting->bind_all(id, "Weekly sync " + std::to_string(mi), "2026-12-15T10:00:00+00:00",
                          "2026-12-15T10:00:00+00:00");
        if (!meeting->execute()) std::abort();
        meeting->reset();
        for (int l = 0; l < LIBRARY_LINES; ++l) {
            const std::string line_id = id + "-" + std::to_string(l);
            const std::string text = line_text(mi * LIBRARY_LINES + l);
            line->bind_all(line_id, id, text, "00:00:01", l * 2.16, l * 2.16 + 2.0, 2.0, "system:S1");
            if (!line->execute()) std::abort();
            line->reset();
            if (edits && l % 100 == 7) {
                edit->bind_all(line_id, id, text + ", corrected", l % 1000 == 507 ? 1 : 0, text);
                if (!edit->execute()) std::abort();
                edit->reset();
            }
        }
    }
    if (!tx->commit()) std::abort();
    return m;
}

DatabaseManager& library() {
    static std::unique_ptr<DatabaseManager> db = build_library(false);
    return *db;
}

DatabaseManager& edited_library() {
    static std::unique_ptr<DatabaseManager> db = build_library(true);
    return *db;
}

void BM_MeetingPage(benchmark::State& state) {
    auto& db = library();
    int i = 0;
    for (auto _ : state) {
        const std::string id = "meeting-" + std::to_string((i++ * 37) % LIBRARY_MEETINGS);
        auto page = meeting::MeetingsRepository::get_meeting_transcripts_paginated(db.pool(), id, 100, 500);
        if (!page || page->transcripts.size() != 100) state.SkipWithError("short page");
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_MeetingPage)->Unit(benchmark::kMicrosecond);

void BM_RawMeetingPage(benchmark::State& state) {
    auto& db = library();
    int i = 0;
    for (auto _ : state) {
        auto conn = db.pool().acquire();
        auto st = conn->get().prepare(
            "SELECT id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, duration, "
            "speaker "
            "FROM transcripts WHERE meeting_id = ? ORDER BY audio_start_time, rowid LIMIT 100 OFFSET 500");
        st->bind(1, "meeting-" + std::to_string((i++ * 37) % LIBRARY_MEETINGS));
        int n = 0;
        while (*st->step()) {
            auto row = st->row();
            benchmark::DoNotOptimize(row.text(2));
            ++n;
        }
        if (n != 100) state.SkipWithError("short page");
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_RawMeetingPage)->Unit(benchmark::kMicrosecond);

void search_library(benchmark::State& state, DatabaseManager& db) {
    std::size_t hits = 0;
    for (auto _ : state) {
        auto r = transcript::TranscriptsRepository::search_transcripts(db.pool(), "budget REVIEW");
        if (!r)
            state.SkipWithError(r.error().to_string().c_str());
        else
            hits = r->size();
    }
    state.counters["hits"] = static_cast<double>(hits);
    state.SetItemsProcessed(state.iterations() * LIBRARY_MEETINGS * LIBRARY_LINES);
}
void BM_SearchLibrary(benchmark::State& state) { search_library(state, library()); }
BENCHMARK(BM_SearchLibrary)->Unit(benchmark::kMillisecond);
void BM_SearchLibraryWithEdits(benchmark::State& state) { search_library(state, edited_library()); }
BENCHMARK(BM_SearchLibraryWithEdits)->Unit(benchmark::kMillisecond);

// SQLite's own scan of the same rows: its ASCII LIKE over every line, no folding, no snippet.
void BM_RawScanLibrary(benchmark::State& state) {
    auto& db = library();
    std::int64_t hits = 0;
    for (auto _ : state) {
        auto conn = db.pool().acquire();
        auto st = conn->get().prepare(
            "SELECT m.id, m.title, t.transcript, t.timestamp FROM meetings m JOIN transcripts t ON m.id = "
            "t.meeting_id WHERE t.transcript LIKE ?");
        st->bind(1, "%budget review%");
        hits = 0;
        while (*st->step()) ++hits;
    }
    state.counters["hits"] = static_cast<double>(hits);
    state.SetItemsProcessed(state.iterations() * LIBRARY_MEETINGS * LIBRARY_LINES);
}
BENCHMARK(BM_RawScanLibrary)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return qv::bench::run_with_ratios(
        argc, argv,
        {{"BM_SaveTranscript5000Lines", "BM_RawInsert5000Lines", "save / raw insert"},
         {"BM_SaveTranscript5000Lines", "BM_RawInsert5000LinesUuidIds", "save / raw insert with UUID ids"},
         {"BM_RawInsert5000LinesUuidIds", "BM_RawInsert5000Lines",
          "raw insert with UUID ids / with cheap ids"},
         {"BM_MeetingPage", "BM_RawMeetingPage", "meeting page / raw page"},
         {"BM_SearchLibrary", "BM_RawScanLibrary", "search / raw scan"},
         {"BM_SearchLibraryWithEdits", "BM_RawScanLibrary", "search with 1% of lines edited / raw scan"}});
}
