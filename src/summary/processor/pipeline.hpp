#pragma once
// generate_meeting_summary: one meeting's transcript becomes a Markdown report.
//
//   MeetingSummaryInput in{.provider = LLMProvider::OpenAI, .model_name = "gpt-4o", .transcript = text,
//                          .template_id = "standard_meeting", .tmpl = *get_template("standard_meeting"),
//                          .token_threshold = 32000, .summary_language = "de"};
//   auto out = generate_meeting_summary(client, in);   // MeetingSummaryOutput or the failure text
//
// In order: budgets from the request limit and the output allowance (bytes count as tokens, sums
// saturate); when the transcript does not fit, even overlapping sections, one note per section and
// up to 12 reduce rounds; the English report (pass 1) or a reusable cached one; the translation or
// English normalisation pass; speaker names, decision and action-item checks, figures notes, unit
// warnings and the evidence appendix. Every model call goes through `call` (the one-call client by
// default), one at a time; nothing is kept between runs.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/cancellation_token.hpp"
#include "summary/chat_wire.hpp"
#include "summary/llm_client.hpp"
#include "summary/llm_provider.hpp"
#include "summary/templates/types.hpp"
#include "util/expected.hpp"
#include "util/http_client.hpp"

namespace qv::summary::processor {

// One model call: generate_summary's arguments and result.
using SummaryCall = std::function<expected<Completion, std::string>(http::Client&, const SummaryRequest&)>;

inline constexpr std::uint64_t BACKGROUND_CONTEXT_LIMIT = 12000;  // characters
inline constexpr std::uint64_t REQUEST_OVERHEAD = 256;
inline constexpr std::uint64_t DEFAULT_REQUEST_LIMIT = 32768;
inline constexpr std::uint64_t SMALLEST_EVIDENCE_BUDGET = 256;
inline constexpr std::uint64_t SECTION_OVERLAP_CAP = 300;
inline constexpr int REDUCE_ROUNDS = 12;

inline constexpr const char* TOO_LITTLE_SPACE =
    "The summary template, background context and output allowance leave too little space for meeting "
    "evidence. "
    "Reduce the background context or select a smaller template; the transcript has been kept in full.";
inline constexpr const char* BUDGET_TOO_SMALL_FOR_UNICODE =
    "Summary input budget is too small for Unicode text.";
inline constexpr const char* DID_NOT_CONDENSE =
    "The summary model did not condense the intermediate notes enough. Retry with another summary model; the "
    "full "
    "transcript and previous notes were kept.";
inline constexpr const char* COULD_NOT_FINISH_CONDENSING =
    "The summary model could not finish condensing the meeting within the processing limit. Retry with "
    "another "
    "summary model; the full transcript and previous notes were kept.";

struct MeetingSummaryInput {
    LLMProvider provider = LLMProvider::OpenAI;
    std::string model_name;
    std::string api_key;
    std::string transcript;
    std::string custom_prompt;  // the background context, at most 12000 characters
    std::string template_id;    // logged only
    templates::Template tmpl;
    std::uint64_t token_threshold = 0;
    std::optional<std::string> ollama_endpoint;
    std::optional<std::string> custom_endpoint;
    std::optional<std::uint32_t> max_tokens;
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<std::filesystem::path> app_data_dir;
    std::optional<rt::CancellationToken> cancel;
    std::optional<std::string> summary_language;
    std::optional<std::string> detected_language;
    std::optional<std::string> cached_english;
    // Told, before each model call, which stage of the run it is in ("Writing the report"); may be empty.
    std::function<void(const std::string&)> on_stage;
};

struct MeetingSummaryOutput {
    std::string markdown;
    std::string english_markdown;
    std::int64_t chunk_count = 1;
    bool reasoning_stripped = false;
    bool normalization_fallback = false;
};

expected<MeetingSummaryOutput, std::string> generate_meeting_summary(
    http::Client& client, const MeetingSummaryInput& input, const SummaryCall& call = generate_summary);

// What fits into one model request of a run: every size in bytes, one byte counted as one token.
struct SummaryBudgets {
    std::uint64_t limit = 0;      // the request limit
    std::uint64_t allowance = 0;  // the output allowance
    std::uint64_t final_budget = 0;
    std::uint64_t notes_budget = 0;
    std::uint64_t map_budget = 0;
    std::uint64_t reduce_budget = 0;
};

// The budgets of the run, or TOO_LITTLE_SPACE when the final, map or reduce budget is below 256.
expected<SummaryBudgets, std::string> summary_budgets(const MeetingSummaryInput& input);

// The output allowance and the request limit of a provider.
std::uint64_t output_allowance(LLMProvider provider, std::optional<std::uint32_t> max_tokens);
std::uint64_t request_limit(LLMProvider provider, std::uint64_t token_threshold);

// limit − (system + user + 256 + allowance) when that is at least 256, else TOO_LITTLE_SPACE.
expected<std::uint64_t, std::string> content_budget(std::string_view system_prompt,
                                                    std::string_view user_prompt, std::uint64_t limit,
                                                    std::uint64_t allowance);
// "This summary stage exceeds the app's safe input budget (...)".
std::string budget_exceeded(std::uint64_t need, std::uint64_t limit);

// The window size that cuts `length` bytes into near-equal sections of at most `budget`.
std::uint64_t even_section_target(std::uint64_t length, std::uint64_t budget, std::uint64_t overlap_cap);
expected<std::vector<std::string>, std::string> chunk_transcript_evenly(std::string_view text,
                                                                        std::uint64_t budget,
                                                                        std::uint64_t overlap_cap);
expected<std::vector<std::string>, std::string> chunk_text_with_target(std::string_view text,
                                                                       std::uint64_t target,
                                                                       std::uint64_t max,
                                                                       std::uint64_t overlap);
std::string section_label(std::size_t index, std::size_t total, std::string_view section);
std::string build_final_report_user_prompt(std::string_view evidence, std::string_view background);
std::string render_final_system_prompt(const templates::Template& t);
std::optional<std::string> resolve_cached_english(const std::optional<std::string>& cached,
                                                  const std::optional<std::string>& summary_language);

// The language pass and its one model call.
struct LanguagePassResult {
    std::string final_markdown;
    std::string english_markdown;
    bool reasoning = false;
    bool normalization_fallback = false;
};

struct NormalizationOutcome {
    std::string english_markdown;
    bool reasoning = false;
    bool fallback = false;
};

// Forwarded settings of the run, the request limit and the allowance, and the call.
struct PassContext {
    http::Client& client;
    const MeetingSummaryInput& input;
    const SummaryCall& call;
    std::uint64_t limit;
    std::uint64_t allowance;
};

expected<Completion, std::string> run_markdown_transform(const PassContext& ctx,
                                                         std::string_view system_prompt,
                                                         std::string_view user_prompt,
                                                         std::string_view stage_label);
expected<NormalizationOutcome, std::string> english_markdown_after_normalization_result(
    std::string_view pass1, expected<Completion, std::string> result,
    const std::optional<rt::CancellationToken>& cancel);
expected<LanguagePassResult, std::string> run_language_pass(const PassContext& ctx, const std::string& pass1);

}  // namespace qv::summary::processor
