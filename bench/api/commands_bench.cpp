// The meeting data commands as the UI drives them, JSON in and JSON text out:
// - api_save_transcript of a 3-hour meeting: 5,000 lines, each with its translation, and names;
// - api_get_meeting_transcripts over a library of 1,000 saved meetings: one 100-line page (the
//   meeting page), one 500-line page, and a whole 5,000-line meeting read 500 lines at a time until
//   has_more is false (the copy and export flow);
// - the same reads once more after adding an index on transcripts(meeting_id), which the schema does
//   not have: without it every page and every count scans the lines of the whole library.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "api/commands.hpp"
#include "database/manager.hpp"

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
    for (auto _ : state) {
        auto r = qv::api::api_save_transcript(*db, "Quarterly planning", lines, "/recordings/q4", NAMES,
                                              std::nullopt);
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(qv::json::dump(*r));
    }
    state.SetItemsProcessed(state.iterations() * LONG_MEETING_LINES);
}
BENCHMARK(BM_ApiSaveTranscript3HourMeeting)->Unit(benchmark::kMillisecond);

// The library, saved once per run through the command itself (its build time is not measured).
struct Library {
    std::shared_ptr<qv::state::AppState> db = open_new();
    std::vector<std::string> ids;
    Library() {
        const auto typical = meeting_lines(LIBRARY_LINES);
        ids.reserve(LIBRARY_MEETINGS);
        for (int i = 0; i < LIBRARY_MEETINGS; ++i) {
            auto r = qv::api::api_save_transcript(*db, "Weekly sync " + std::to_string(i),
                                                  i == 0 ? meeting_lines(LONG_MEETING_LINES) : typical,
                                                  std::nullopt, NAMES, std::nullopt);
            if (!r) std::abort();
            ids.push_back((*r)["meeting_id"]);
        }
    }
};
Library& library() {
    static Library lib;
    return lib;
}

// One page at the given limit and offset of a meeting picked across the library.
void BM_ApiGetMeetingTranscriptsPage(benchmark::State& state) {
    auto& lib = library();
    const std::int64_t limit = state.range(0), offset = state.range(1);
    std::size_t i = 1, lines = 0;
    for (auto _ : state) {
        const std::string& id = lib.ids[1 + (i++ * 37) % (LIBRARY_MEETINGS - 1)];
        auto r = qv::api::api_get_meeting_transcripts(*lib.db, id, limit, offset);
        if (!r) state.SkipWithError(r.error().c_str());
        lines = (*r)["transcripts"].size();
        benchmark::DoNotOptimize(qv::json::dump(*r));
    }
    state.counters["lines"] = static_cast<double>(lines);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines));
}
BENCHMARK(BM_ApiGetMeetingTranscriptsPage)
    ->Args({100, 0})
    ->Args({100, 200})
    ->Args({500, 0})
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

// For comparison only, registered after the reads above so that they run on the schema as shipped.
void add_meeting_index(benchmark::State& state) {
    auto conn = library().db->db_manager.pool().acquire();
    if (!conn || !conn->get().execute_script(
                     "CREATE INDEX IF NOT EXISTS bench_transcripts_meeting ON transcripts(meeting_id)"))
        state.SkipWithError("could not add the index");
}
void BM_IndexedGetMeetingTranscriptsPage(benchmark::State& state) {
    add_meeting_index(state);
    BM_ApiGetMeetingTranscriptsPage(state);
}
BENCHMARK(BM_IndexedGetMeetingTranscriptsPage)
    ->Args({100, 0})
    ->Args({100, 200})
    ->Args({500, 0})
    ->Unit(benchmark::kMicrosecond);
void BM_IndexedGetMeetingTranscriptsWholeMeeting(benchmark::State& state) {
    add_meeting_index(state);
    BM_ApiGetMeetingTranscriptsWholeMeeting(state);
}
BENCHMARK(BM_IndexedGetMeetingTranscriptsWholeMeeting)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
