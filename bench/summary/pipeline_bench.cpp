// The summary pipeline's own work on a three-hour meeting: 3,000 transcript rows (about 250 KB, so
// the map and reduce steps run), a model that answers at once, and a German report whose 40
// decisions and 40 action rows all go through the evidence checks. The counters put the pipeline's
// time (budgets, cutting, prompt building, quotation protection, parsing, evidence steps) beside
// the number of model calls and, as "share_of_calls", against what those calls would take at one
// second each.
//
//   build/bench/summary_pipeline_bench
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>

#include "summary/processor/pipeline.hpp"
#include "summary/processor/prompts.hpp"
#include "summary/templates/loader.hpp"

namespace {

using namespace qv::summary;
using namespace qv::summary::processor;

constexpr int ROWS = 3000;
constexpr int ITEMS = 40;

std::string stamp(int seconds) { return fmt::format("{:02}:{:02}", seconds / 60, seconds % 60); }
int row_seconds(int i) { return i * 36 / 10; }  // 3,000 rows over three hours

const char* const SPEAKERS[] = {"Host (S1)", "Guest (S2)", "Chair (S3)", "Analyst (S4)"};

std::string row_text(int i) {
    return fmt::format("I will review item {} and report {} percent growth by friday", i, i % 50);
}

std::string transcript() {
    std::string out;
    for (int i = 0; i < ROWS; ++i)
        out += fmt::format("[{}] [{}] {}\n", stamp(row_seconds(i)), SPEAKERS[i % 4], row_text(i));
    return out;
}

// 40 decisions and 40 action rows quoting transcript rows; every third owner is the wrong one.
std::string report() {
    std::string out =
        "# Budget review\n\n**Summary**\n\nSpeaker A (S1) led the review of 12 € growth.\n\n"
        "## Key Decisions\n";
    for (int k = 0; k < ITEMS; ++k) {
        const int i = k * 73;
        out += fmt::format("- Review item {} by Friday \"{}\" [{}]\n", i, row_text(i).substr(0, 40),
                           stamp(row_seconds(i)));
    }
    out +=
        "\n## Action Items\n| **Owner** | Task | Due | Reference Transcript Segment | Segment Time stamp |\n"
        "| --- | --- | --- | --- | --- |\n";
    for (int k = 0; k < ITEMS; ++k) {
        const int i = k * 71 + 1;
        const char* owner = SPEAKERS[(i + (k % 3 == 0 ? 1 : 0)) % 4];
        out += fmt::format("| {} | Review item {} | Friday | \"{}\" | [{}] |\n", owner, i,
                           row_text(i).substr(0, 36), stamp(row_seconds(i)));
    }
    return out + "\n**Discussion Highlights**\n\nGrowth of 25 percent was discussed.\n";
}

// Answers at once: notes for map calls (long enough together that a reduce round runs), shorter
// ones for reduce calls, the report for pass 1, and the document
// itself (placeholders kept) for the translation.
struct InstantModel {
    std::string final_report = report();
    std::atomic<int> calls{0};

    SummaryCall call() {
        return [this](qv::http::Client&, const SummaryRequest& r) -> qv::expected<Completion, std::string> {
            ++calls;
            if (r.system_prompt == prompts::INTERMEDIATE_SYSTEM_PROMPT) {
                const bool reduce = r.user_prompt.find("<summaries>") != std::string::npos;
                return Completion{std::string(reduce ? 4000 : 2500, 'n') + " [01:00] \"review item\"", false};
            }
            const std::size_t open = r.user_prompt.find("<document>\n");
            if (open != std::string::npos) {
                const std::size_t start = open + 11;
                return Completion{r.user_prompt.substr(start, r.user_prompt.rfind("\n</document>") - start),
                                  false};
            }
            return Completion{final_report, false};
        };
    }
};

void BM_PipelineThreeHourMeeting(benchmark::State& state) {
    auto client = *qv::http::Client::create();
    MeetingSummaryInput in;
    in.provider = LLMProvider::OpenAI;
    in.model_name = "bench";
    in.transcript = transcript();
    in.template_id = "standard_meeting";
    in.tmpl = *templates::get_template("standard_meeting");
    in.token_threshold = 32000;
    in.summary_language = "de";
    in.detected_language = "en";
    InstantModel model;
    const SummaryCall call = model.call();
    double seconds = 0;
    for (auto _ : state) {
        model.calls = 0;
        const auto start = std::chrono::steady_clock::now();
        auto out = generate_meeting_summary(*client, in, call);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!out) {
            state.SkipWithError(out.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    const double per_run = seconds / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    state.counters["transcript_bytes"] = static_cast<double>(in.transcript.size());
    state.counters["model_calls"] = model.calls.load();
    state.counters["pipeline_ms"] = per_run * 1000;
    state.counters["share_of_calls"] = per_run / std::max(1, model.calls.load());  // calls at 1 s each
}
BENCHMARK(BM_PipelineThreeHourMeeting)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
