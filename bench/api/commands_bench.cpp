// The meeting data commands as the UI drives them, JSON in and JSON text out:
// - api_save_transcript of a 3-hour meeting: 5,000 lines, each with its translation, and names,
//   beside SQLite's own prepared inserts of the same rows (cheap ids, and ids of the stored form);
// - api_get_meeting_transcripts over a library of 1,000 saved meetings: one 100-line page (the
//   meeting page), one 500-line page, and a whole 5,000-line meeting read 500 lines at a time until
//   has_more is false (the copy and export flow);
// - the transcripts index: a 100-line page and api_delete_meeting of a 5,000-line meeting in that
//   library, on the schema the first twenty migrations leave (no index on transcripts(meeting_id),
//   so each page, count and deletion scans the lines of the whole library) and on the shipped one
//   with the index; the run ends with the ratio after/before of each.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "api/commands.hpp"
#include "database/manager.hpp"
#include "database/repositories/common.hpp"

namespace fs = std::filesystem;
using qv::Json;

namespace {

constexpr int LONG_MEETING_LINES = 5000;
constexpr int LIBRARY_MEETINGS = 1000;
constexpr int LIBRARY_LINES = 300;  // a typical meeting; meeting 0 of the library is a long one

fs::path temp_dir() {
    std::string tmpl = (fs::temp_directory_path() / "qv-api-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
}

std::shared_ptr<qv::state::AppState> open_new() {
    auto m = qv::database::DatabaseManager::open_in(temp_dir());
    if (!m) std::abort();
    return std::make_shared<qv::state::AppState>(std::move(*m));
}

// The lines as the UI sends them after a recording, with the keys it adds of its own.
std::vector<Json> meeting_lines(int count) {
    std::vector<Json> lines;
    lines.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const double start = i * 2.16;
        std::string text =
            "We went through item " + std::to_string(i) + " of the plan and agreed on the next steps";
        if (i % 50 == 0) text += " avec Éric et Zoë";
        lines.push_back({{"id", "live-" + std::to_string(i)},
                         {"text", text},
                         {"timestamp", "00:00:00"},
                         {"source", i % 2 ? "system:S1" : "mic:S1"},
                         {"translation",
                          {{"text", "Nous avons passé en revue le point " + std::to_string(i) + " du plan"},
                           {"targetLang", "fr"},
                           {"numberWarning", i % 100 == 0}}},
                         {"audio_start_time", start},
                         {"audio_end_time", start + 2.0},
                         {"duration", 2.0},
                         {"sequence_id", i},
                         {"is_partial", false}});
    }
    return lines;
}

const qv::api::SpeakerNames NAMES = {{"mic:S1", "Ana"}, {"system:S1", "Bruno"}};

void BM_ApiSaveTranscript3HourMeeting(benchmark::State& state) {
    auto db = open_new();
    const auto lines = meeting_lines(LONG_MEETING_LINES);
    // A meeting folder is accepted only inside a recordings folder.
    const std::filesystem::path recordings = std::filesystem::temp_directory_path() / "qv-bench-recordings";
    std::filesystem::create_directories(recordings / "q4");
    const std::vector<std::filesystem::path> roots{recordings};
    for (auto _ : state) {
        auto r = qv::api::api_save_transcript(*db, "Quarterly planning", lines, (recordings / "q4").string(),
                                              NAMES, std::nullopt, roots);
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(qv::json::dump(*r));
    }
    state.SetItemsProcessed(state.iterations() * LONG_MEETING_LINES);
}
BENCHMARK(BM_ApiSaveTranscript3HourMeeting)->Unit(benchmark::kMillisecond);

// SQLite's own rate for the rows that save writes: the meeting, 5,000 lines with their translations
// and the two names, prepared inserts in one transaction, with ids made the cheap way ("raw-N-i",
// which sort together in the primary-key index) or of the stored form ("transcript-" and a random
// UUID, spread over the index).
void raw_insert(benchmark::State& state, bool uuid_ids) {
    auto db = open_new();
    const auto lines = meeting_lines(LONG_MEETING_LINES);
    int run = 0;
    for (auto _ : state) {
        auto conn = db->db_manager.pool().acquire();
        auto tx = qv::database::Transaction::begin(conn->get());
        const std::string mid = "raw-" + std::to_string(run++);
        auto m = conn->get().prepare(
            "INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES (?, ?, ?, ?, ?)");
        m->bind_all(mid, "Quarterly planning", "2026-12-15T10:00:00+00:00", "2026-12-15T10:00:00+00:00",
                    "/recordings/q4");
        if (!m->execute()) std::abort();
        auto line = conn->get().prepare(
            "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, "
            "audio_end_time, "
            "duration, speaker) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
        auto translation = conn->get().prepare(
            "INSERT INTO transcript_translations (transcript_id, meeting_id, translated_text, target_lang, "
            "number_warning) VALUES (?, ?, ?, ?, ?)");
        for (int i = 0; i < LONG_MEETING_LINES; ++i) {
            const Json& l = lines[static_cast<std::size_t>(i)];
            const std::string id = uuid_ids ? "transcript-" + qv::database::repositories::new_uuid_v4()
                                            : mid + "-" + std::to_string(i);
            line->bind_all(id, mid, l["text"].get<std::string>(), l["timestamp"].get<std::string>(),
                           l["audio_start_time"].get<double>(), l["audio_end_time"].get<double>(),
                           l["duration"].get<double>(), l["source"].get<std::string>());
            if (!line->execute()) std::abort();
            line->reset();
            const Json& t = l["translation"];
            translation->bind_all(id, mid, t["text"].get<std::string>(), t["targetLang"].get<std::string>(),
                                  t["numberWarning"].get<bool>() ? 1 : 0);
            if (!translation->execute()) std::abort();
            translation->reset();
        }
        auto names = conn->get().prepare(
            "INSERT INTO speaker_names (meeting_id, speaker, display_name) VALUES (?, ?, ?)");
        for (const auto& [key, name] : NAMES) {
            names->bind_all(mid, key, name);
            if (!names->execute()) std::abort();
            names->reset();
        }
        if (!tx->commit()) std::abort();
    }
    state.SetItemsProcessed(state.iterations() * LONG_MEETING_LINES);
}
void BM_RawInsert3HourMeeting(benchmark::State& state) { raw_insert(state, false); }
BENCHMARK(BM_RawInsert3HourMeeting)->Unit(benchmark::kMillisecond);
void BM_RawInsert3HourMeetingUuidIds(benchmark::State& state) { raw_insert(state, true); }
BENCHMARK(BM_RawInsert3HourMeetingUuidIds)->Unit(benchmark::kMillisecond);

// The library, saved once per run through the command itself (its build time is not measured), and
// a copy of it as the first twenty migrations leave it: the same rows without the transcripts index.
struct Library {
    std::shared_ptr<qv::state::AppState> db = open_new();
    std::shared_ptr<qv::state::AppState> without_index;
    std::vector<std::string> ids;
    Library() {
        const auto typical = meeting_lines(LIBRARY_LINES);
        ids.reserve(LIBRARY_MEETINGS);
        for (int i = 0; i < LIBRARY_MEETINGS; ++i) {
            auto r = qv::api::api_save_transcript(*db, "Weekly sync " + std::to_string(i),
                                                  i == 0 ? meeting_lines(LONG_MEETING_LINES) : typical,
                                                  std::nullopt, NAMES, std::nullopt, {});
            if (!r) std::abort();
            ids.push_back((*r)["meeting_id"]);
        }
        const fs::path copy = temp_dir() / "morquel_tavrine.sqlite";
        if (!run(*db, "VACUUM INTO '" + copy.string() + "'")) std::abort();
        auto m = qv::database::DatabaseManager::create(copy, copy.parent_path() / "none.db");
        if (!m) std::abort();
        without_index = std::make_shared<qv::state::AppState>(std::move(*m));
        if (!run(*without_index, "DROP INDEX idx_transcripts_meeting_id")) std::abort();
    }
    static bool run(qv::state::AppState& st, const std::string& sql) {
        auto conn = st.db_manager.pool().acquire();
        return conn && conn->get().execute_script(sql);
    }
    qv::state::AppState& arm(bool indexed) { return indexed ? *db : *without_index; }
};
Library& library() {
    static Library lib;
    return lib;
}

// One page at the given limit and offset of a meeting picked across the library.
void BM_ApiGetMeetingTranscriptsPage(benchmark::State& state) {
    auto& lib = library();
    const std::int64_t limit = state.range(0), offset = state.range(1);
    auto& db = lib.arm(state.range(2) != 0);
    std::size_t i = 1, lines = 0;
    for (auto _ : state) {
        const std::string& id = lib.ids[1 + (i++ * 37) % (LIBRARY_MEETINGS - 1)];
        auto r = qv::api::api_get_meeting_transcripts(db, id, limit, offset);
        if (!r) state.SkipWithError(r.error().c_str());
        lines = (*r)["transcripts"].size();
        benchmark::DoNotOptimize(qv::json::dump(*r));
    }
    state.counters["lines"] = static_cast<double>(lines);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines));
}
BENCHMARK(BM_ApiGetMeetingTranscriptsPage)
    ->ArgNames({"limit", "offset", "indexed"})
    ->Args({100, 0, 0})
    ->Args({100, 0, 1})
    ->Args({100, 200, 1})
    ->Args({500, 0, 1})
    ->Unit(benchmark::kMicrosecond);

// All 5,000 lines of the long meeting, 500 per call, as the UI collects a whole transcript.
void BM_ApiGetMeetingTranscriptsWholeMeeting(benchmark::State& state) {
    auto& lib = library();
    std::int64_t calls = 0;
    for (auto _ : state) {
        std::int64_t offset = 0;
        for (bool more = true; more; offset += 500, ++calls) {
            auto r = qv::api::api_get_meeting_transcripts(*lib.db, lib.ids[0], 500, offset);
            if (!r) {
                state.SkipWithError(r.error().c_str());
                break;
            }
            benchmark::DoNotOptimize(qv::json::dump(*r));
            more = (*r)["has_more"];
        }
        if (offset != LONG_MEETING_LINES) state.SkipWithError("the pages did not cover the meeting");
    }
    state.counters["calls"] =
        benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations() * LONG_MEETING_LINES);
}
BENCHMARK(BM_ApiGetMeetingTranscriptsWholeMeeting)->Unit(benchmark::kMillisecond);

// Deleting a 5,000-line meeting from the library; each iteration first saves it and checkpoints
// the write-ahead log (neither measured).
void BM_ApiDeleteMeeting5000Lines(benchmark::State& state) {
    auto& db = library().arm(state.range(0) != 0);
    const auto lines = meeting_lines(LONG_MEETING_LINES);
    for (auto _ : state) {
        state.PauseTiming();
        auto saved =
            qv::api::api_save_transcript(db, "To delete", lines, std::nullopt, NAMES, std::nullopt, {});
        if (!saved) state.SkipWithError(saved.error().c_str());
        const std::string id = (*saved)["meeting_id"];
        // The save's pages go to the database file now, not in the checkpoint of the delete's commit.
        if (!Library::run(db, "PRAGMA wal_checkpoint(TRUNCATE)")) state.SkipWithError("no checkpoint");
        state.ResumeTiming();
        auto r = qv::api::api_delete_meeting(db, id, std::nullopt);
        if (!r) state.SkipWithError(r.error().c_str());
    }
}
BENCHMARK(BM_ApiDeleteMeeting5000Lines)
    ->ArgNames({"indexed"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

// The console report, keeping each run's real time so the run can end with the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                real_time[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> real_time;  // in each benchmark's own unit
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::pair<const char*, const char*> pairs[] = {
        {"BM_ApiGetMeetingTranscriptsPage/limit:100/offset:0/indexed:0",
         "BM_ApiGetMeetingTranscriptsPage/limit:100/offset:0/indexed:1"},
        {"BM_ApiDeleteMeeting5000Lines/indexed:0/iterations:10",
         "BM_ApiDeleteMeeting5000Lines/indexed:1/iterations:10"},
    };
    std::printf("\nSaving a 3-hour meeting beside SQLite's own inserts of its rows:\n");
    for (const char* raw : {"BM_RawInsert3HourMeeting", "BM_RawInsert3HourMeetingUuidIds"}) {
        auto save = reporter.real_time.find("BM_ApiSaveTranscript3HourMeeting"),
             r = reporter.real_time.find(raw);
        if (save == reporter.real_time.end() || r == reporter.real_time.end() || r->second <= 0) continue;
        std::printf("  api_save_transcript / %-40s %.2f  (%.1f ms vs %.1f ms)\n", raw,
                    save->second / r->second, save->second, r->second);
    }
    std::printf("\nTranscripts index, after/before (time with the index / time without it):\n");
    for (const auto& [before, after] : pairs) {
        auto b = reporter.real_time.find(before), a = reporter.real_time.find(after);
        if (b == reporter.real_time.end() || a == reporter.real_time.end() || b->second <= 0) continue;
        std::printf("  %-62s %.4f  (%.1fx faster)\n", after, a->second / b->second, b->second / a->second);
    }
    benchmark::Shutdown();
    return 0;
}
