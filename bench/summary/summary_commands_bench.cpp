// Two costs of the summary commands, each beside its floor, in one run:
// - api_get_summary on a completed row whose stored result is 1 MB (row read, parse, reasoning
//   clean-up of both reports, renderability, the response) beside a bare parse and write of the
//   same bytes;
// - language detection over 3,000 transcript segment texts (trim, letter count, weights) beside
//   CLD2 alone on the same texts.
// Both are printed as ratios at the end.
//
// Run: build/bench/summary_commands_bench
#include <benchmark/benchmark.h>
#include <cld2/public/compact_lang_det.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <unistd.h>

#include "database/app_state.hpp"
#include "database/manager.hpp"
#include "support/ratio_reporter.hpp"
#include "summary/language.hpp"
#include "summary/summary_commands.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using qv::Json;

std::string stored_result() {
    std::string markdown = "## Decisions\n";
    for (int i = 0; markdown.size() < 500'000; ++i)
        markdown += "- Decision " + std::to_string(i) + ": the team agreed to ship the release on Friday.\n";
    Json result = Json::object();
    result["english_cache"] = {{"markdown", markdown}, {"output_language", nullptr}};
    result["markdown"] = markdown;
    result["normalization_fallback"] = false;
    result["reasoning_stripped"] = false;
    return qv::json::dump(result);
}

struct Fixture {
    Fixture() {
        const fs::path dir = fs::temp_directory_path() / ("qv-summary-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        auto manager = qv::database::DatabaseManager::open_in(dir);
        if (!manager) std::abort();
        state = std::make_shared<qv::state::AppState>(std::move(*manager));
        result = stored_result();
        auto conn = state->db_manager.pool().acquire();
        (void)conn->get().execute_script(
            "INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m', 'Weekly', "
            "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');"
            "INSERT INTO transcript_chunks (meeting_id, transcript_text, model, model_name, chunk_size, overlap, "
            "created_at) VALUES ('m', 't', 'openai', 'x', 1, 1, '2026-01-01T00:00:00+00:00');");
        auto st = conn->get().prepare(
            "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, start_time, end_time, "
            "result) VALUES ('m', 'completed', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', "
            "'2026-01-01T00:00:00+00:00', '2026-01-01T00:01:00+00:00', ?)");
        st->bind(1, result);
        (void)st->execute();
        const char* lines[] = {
            "Good morning everyone, yesterday I finished the release notes for the new version.",
            "Guten Morgen, wir besprechen heute den Zeitplan für die neue Version des Projekts.",
            "Today I will review the deployment checklist and fix the failing login test.",
            "Ok.",
            "Die Tests dauern länger als geplant, weil wir auf die Rückmeldung der Kunden warten.",
        };
        for (int i = 0; i < 3000; ++i) texts.push_back("  " + std::string(lines[i % 5]) + "  ");
    }
    std::shared_ptr<qv::state::AppState> state;
    std::string result;
    std::vector<std::string> texts;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_GetSummary1MB(benchmark::State& s) {
    auto& f = fixture();
    for (auto _ : s) {
        auto answer = qv::summary::api_get_summary(*f.state, "m");
        if (!answer || (*answer)["status"] != "completed") s.SkipWithError("no completed answer");
        benchmark::DoNotOptimize(qv::json::dump(*answer));
    }
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * f.result.size()));
}
BENCHMARK(BM_GetSummary1MB)->Unit(benchmark::kMillisecond);

void BM_BareParseAndWrite1MB(benchmark::State& s) {
    auto& f = fixture();
    for (auto _ : s) {
        auto parsed = qv::json::parse_strict(f.result);
        benchmark::DoNotOptimize(qv::json::dump(*parsed));
    }
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * f.result.size()));
}
BENCHMARK(BM_BareParseAndWrite1MB)->Unit(benchmark::kMillisecond);

void BM_Detect3000Segments(benchmark::State& s) {
    auto& f = fixture();
    for (auto _ : s) {
        auto detection = qv::summary::language::detect_summary_language(f.texts);
        if (detection.language != "de" && detection.language != "en") s.SkipWithError("no language");
        benchmark::DoNotOptimize(detection);
    }
}
BENCHMARK(BM_Detect3000Segments)->Unit(benchmark::kMillisecond);

void BM_Cld2Alone3000Segments(benchmark::State& s) {
    auto& f = fixture();
    for (auto _ : s) {
        for (const std::string& text : f.texts) {
            CLD2::Language top3[3];
            int percent3[3];
            int bytes = 0;
            bool reliable = false;
            benchmark::DoNotOptimize(CLD2::ExtDetectLanguageSummary(text.data(), static_cast<int>(text.size()), true,
                                                                    top3, percent3, &bytes, &reliable));
        }
    }
}
BENCHMARK(BM_Cld2Alone3000Segments)->Unit(benchmark::kMillisecond);

void print_ratio(const std::map<std::string, double>& t, const char* num, const char* den, const char* label) {
    auto n = t.find(num), d = t.find(den);
    if (n != t.end() && d != t.end() && d->second > 0)
        std::printf("%s: %.2f (%.2f ms vs %.2f ms)\n", label, n->second / d->second, n->second, d->second);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    qv::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratio(reporter.per_iteration, "BM_GetSummary1MB", "BM_BareParseAndWrite1MB",
                "api_get_summary / bare parse and write");
    print_ratio(reporter.per_iteration, "BM_Detect3000Segments", "BM_Cld2Alone3000Segments", "detection / CLD2 alone");
    benchmark::Shutdown();
    return 0;
}
