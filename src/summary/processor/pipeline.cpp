/*
 * Turns one transcript into a Markdown report through a chain of model calls, checking the size of
 * each request against a byte budget before it is sent. generate_meeting_summary works out the
 * budgets, gives the report prompt either the whole transcript or notes condensed from its
 * sections, and sends the English report through run_language_pass. PassContext carries references
 * to the client, the input and the call through these stages, so all three must outlive it.
 * Failures travel as the error side of expected and end the run, except in the English
 * normalization pass, which falls back to the report it was given.
 */
#include "summary/processor/pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "summary/processor/evidence.hpp"
#include "summary/processor/markdown.hpp"
#include "summary/processor/prompts.hpp"
#include "summary/processor/transcript.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace qv::summary::processor {

namespace {

constexpr const char* TARGET = PROCESSOR_LOG_TARGET;
// Bounds for the number put into the length instruction. content_budget refuses anything below
// 256, so half of an accepted final budget already reaches the lower bound; in practice the upper
// one does the cutting.
constexpr std::uint64_t NOTES_BUDGET_MIN = 128;
constexpr std::uint64_t NOTES_BUDGET_MAX = 6000;
// Bytes added to the even section size. A cut that moves back to a line or sentence end shortens
// its section, and without some slack these losses would more easily add up to one more, very
// short section.
constexpr std::uint64_t EVEN_CHUNK_SLACK = 64;
constexpr const char* NOTE_SEPARATOR = "\n---\n";
// Also serves as a marker: resolve_cached_english rejects a cached report that contains this text,
// so changing the wording means that reports stored with the old wording are no longer recognised.
constexpr const char* SKIPPED_LANGUAGE_NOTICE =
    "transcript lines in another language than the meeting were left out of this summary";

// Stops at the largest value instead of wrapping. A wrapped sum would come out small and pass the
// comparisons with the request limit.
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}
// Stops at 0, because an unsigned difference below zero would wrap to a huge budget.
std::uint64_t sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::uint64_t add_all(std::initializer_list<std::uint64_t> values) {
    std::uint64_t total = 0;
    for (std::uint64_t v : values) total = add(total, v);
    return total;
}

bool is_continuation(unsigned char c) { return unicode::is_continuation_byte(static_cast<char>(c)); }

std::size_t count_chars(std::string_view text) { return unicode::character_count(text); }

// The text as one JSON string literal: quotation mark, backslash and control characters escaped,
// everything else as it stands.
std::string json_string_literal(std::string_view text) {
    // Indent -1 gives compact output on one line, false keeps non-ASCII characters unescaped, and
    // the replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
    // throw.
    return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A run without a token counts as not cancelled.
bool cancelled(const std::optional<rt::CancellationToken>& token) { return token && token->is_cancelled(); }

void tell_stage(const MeetingSummaryInput& in, const std::string& stage) {
    // Calling an empty std::function throws, so a run without a listener has to be caught here.
    if (in.on_stage) in.on_stage(stage);
}

SummaryRequest request_of(const MeetingSummaryInput& in, std::string_view system, std::string_view user) {
    SummaryRequest r;
    r.provider = in.provider;
    r.model = in.model_name;
    r.api_key = in.api_key;
    r.system_prompt = std::string(system);
    r.user_prompt = std::string(user);
    r.ollama_endpoint = in.ollama_endpoint;
    r.custom_endpoint = in.custom_endpoint;
    r.max_tokens = in.max_tokens;
    r.temperature = in.temperature;
    r.top_p = in.top_p;
    r.app_data_dir = in.app_data_dir;
    // The request carries the token too, because the code here tests for cancellation only between
    // calls, not while one is running.
    r.cancel = in.cancel;
    return r;
}

// One map or reduce call, retried once unless the run was cancelled.
expected<Completion, std::string> summarize_intermediate(const PassContext& ctx,
                                                         const std::string& user_prompt) {
    // The parts added here are the ones summary_budgets subtracted from the limit. A section cut
    // to the map or reduce budget therefore fits, as long as the prompt pattern inserts it once.
    const std::uint64_t need =
        add_all({ctx.allowance, user_prompt.size(),
                 std::string_view(prompts::INTERMEDIATE_SYSTEM_PROMPT).size(), REQUEST_OVERHEAD});
    if (ctx.limit < need) return unexpected(budget_exceeded(need, ctx.limit));
    std::string error;
    // A failed call and a reply without visible text both use up an attempt. After the second one,
    // its own error is returned, not that of the first.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        auto reply =
            ctx.call(ctx.client, request_of(ctx.input, prompts::INTERMEDIATE_SYSTEM_PROMPT, user_prompt));
        if (reply) {
            CleanedMarkdown cleaned = clean_llm_markdown_detailed(reply->text);
            auto visible = require_visible_markdown("Intermediate summary", cleaned.text);
            // Reasoning counts as seen when the client reports it or when cleaning changed the
            // reply in any way.
            if (visible) return Completion{std::move(cleaned.text), reply->reasoning_seen || cleaned.changed};
            error = std::move(visible).error();
        } else {
            error = std::move(reply).error();
        }
        if (attempt == 1) {
            // Tested between the attempts, so a cancelled run returns the first error at once
            // instead of sending another request.
            if (cancelled(ctx.input.cancel)) return unexpected(std::move(error));
            log::warn(TARGET, "Intermediate summary failed on attempt {}; retrying: {}", attempt, error);
        }
    }
    return unexpected(std::move(error));
}

// The patterns are not compile-time literals here, hence fmt::runtime. Only braces in the pattern
// act as placeholders; braces in the inserted text are copied as they stand. A pattern with more
// placeholders than arguments makes fmt throw.
std::string render(const char* pattern, std::string_view a) { return fmt::format(fmt::runtime(pattern), a); }
std::string render(const char* pattern, std::string_view a, std::string_view b) {
    return fmt::format(fmt::runtime(pattern), a, b);
}

std::string render_length_instruction(std::uint64_t notes_budget) {
    return fmt::format(fmt::runtime(prompts::LENGTH_INSTRUCTION), notes_budget);
}

}  // namespace

// The room kept free for the reply when a prompt is sized. The configured max_tokens counts for
// CustomOpenAI alone; the other providers get fixed values, although request_of forwards the
// setting for them as well.
std::uint64_t output_allowance(LLMProvider provider, std::optional<std::uint32_t> max_tokens) {
    switch (provider) {
        case LLMProvider::Claude:
            return 8192;
        case LLMProvider::Ollama:
            return 1024;
        case LLMProvider::CustomOpenAI:
            return max_tokens ? *max_tokens : 4096;
        default:
            return 4096;
    }
}

std::uint64_t request_limit(LLMProvider provider, std::uint64_t token_threshold) {
    const std::uint64_t t = add(token_threshold, 300);
    // Only Ollama and BuiltInAI follow the threshold, and only while the sum stays below the
    // default limit: 8000 gives 8300, while 40000 gives 32768. A threshold of 0 gives 300, which
    // content_budget then refuses, because the overhead alone takes 256 of it.
    if ((provider == LLMProvider::Ollama || provider == LLMProvider::BuiltInAI) && t <= 32767) return t;
    return DEFAULT_REQUEST_LIMIT;
}

expected<std::uint64_t, std::string> content_budget(std::string_view system_prompt,
                                                    std::string_view user_prompt, std::uint64_t limit,
                                                    std::uint64_t allowance) {
    const std::uint64_t budget =
        sub(limit, add_all({system_prompt.size(), user_prompt.size(), REQUEST_OVERHEAD, allowance}));
    if (budget < SMALLEST_EVIDENCE_BUDGET) return unexpected(std::string(TOO_LITTLE_SPACE));
    return budget;
}

std::string budget_exceeded(std::uint64_t need, std::uint64_t limit) {
    return fmt::format(
        "This summary stage exceeds the app's safe input budget ({} estimated tokens including output "
        "allowance; "
        "limit {}). Retry with another summary model or less background context. The full saved transcript "
        "was "
        "kept; no input was truncated.",
        need, limit);
}

// Slides a window over the text, pulls each cut back to a natural break where one lies late
// enough, and starts the next piece a little before the cut so that neighbours share some context.
// Pieces come in text order, none is longer than max, and empty text gives an empty list.
expected<std::vector<std::string>, std::string> chunk_text_with_target(std::string_view text,
                                                                       std::uint64_t target,
                                                                       std::uint64_t max,
                                                                       std::uint64_t overlap) {
    // A UTF-8 character takes up to 4 bytes, so a smaller window might not hold even one.
    if (max <= 3) return unexpected(std::string(BUDGET_TOO_SMALL_FOR_UNICODE));
    const std::uint64_t window = target < 4 ? 4 : std::min(target, max);
    // At most a quarter of max is repeated, whatever overlap the caller asks for.
    const std::uint64_t carried = std::min(max / 4, overlap);
    const std::size_t len = text.size();
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start < len) {
        // The loop below moves the end back until it stands on the first byte of a character, so
        // that no character is split between two pieces.
        std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(len, add(start, window)));
        while (end < len && end > start && is_continuation(static_cast<unsigned char>(text[end]))) --end;
        // Only continuation bytes in the window (not UTF-8): cut at the window end rather than nowhere.
        if (end == start) end = static_cast<std::size_t>(std::min<std::uint64_t>(len, add(start, window)));
        // The last piece runs to the end of the text and needs no break.
        if (end < len) {
            const std::string_view w = text.substr(start, end - start);
            const std::size_t half = w.size() / 2;
            // The last newline decides if there is one; ". " and then a space are tried only in a
            // window without newlines. A break counts only in the second half, so pieces don't
            // become tiny: in a window of 100 bytes, a newline at offset 70 ends the piece after
            // 71 bytes, while one at offset 20 leaves the full window. The break itself stays with
            // the earlier piece.
            if (const std::size_t p = w.rfind('\n'); p != std::string_view::npos) {
                if (p + 1 >= half) end = start + p + 1;
            } else if (const std::size_t q = w.rfind(". "); q != std::string_view::npos) {
                if (q + 2 >= half) end = start + q + 2;
            } else if (const std::size_t s = w.rfind(' '); s != std::string_view::npos) {
                if (s + 1 >= half) end = start + s + 1;
            }
        }
        pieces.emplace_back(text.substr(start, end - start));
        // Without this stop, the overlap would produce one more piece holding nothing but text
        // already delivered.
        if (end == len) break;
        // An end of 1000 with 300 carried bytes gives 700. The loop below then moves forward to
        // the start of a character, so the overlap can be a few bytes shorter.
        std::size_t next = end > carried ? end - static_cast<std::size_t>(carried) : 0;
        while (next < end && is_continuation(static_cast<unsigned char>(text[next]))) ++next;
        // When the piece is no longer than the overlap, going back would not get past the old
        // start. The next piece then begins at the cut without overlap, which guarantees that the
        // loop advances.
        start = next > start ? next : end;
    }
    return pieces;
}

// Finds how many full windows the text needs, then spreads the text evenly over that many. For
// 10000 bytes, a budget of 4000 and a cap of 300, the step is 3700 and the count 3; the repeated
// text makes 10600 bytes, or 3534 per section, and the slack raises that to 3598. Full windows
// would leave a last section of only 2600 bytes.
std::uint64_t even_section_target(std::uint64_t len, std::uint64_t budget, std::uint64_t overlap_cap) {
    if (len <= budget) return budget;
    const std::uint64_t overlap = std::min(budget / 4, overlap_cap);
    // At least 1, since the step is a divisor and a budget of 0 would otherwise make it 0.
    const std::uint64_t step = std::max<std::uint64_t>(sub(budget, overlap), 1);
    const std::uint64_t count = (sub(len, overlap) + step - 1) / step;
    const std::uint64_t spread = add(len, (count - 1) * overlap);
    const std::uint64_t even = (spread + count - 1) / count;
    return std::min(budget, add(even, EVEN_CHUNK_SLACK));
}

expected<std::vector<std::string>, std::string> chunk_transcript_evenly(std::string_view text,
                                                                        std::uint64_t budget,
                                                                        std::uint64_t overlap_cap) {
    // Must be the same overlap that even_section_target uses, or its section count would not match
    // the cuts.
    const std::uint64_t overlap = std::min(budget / 4, overlap_cap);
    return chunk_text_with_target(text, even_section_target(text.size(), budget, overlap_cap), budget,
                                  overlap);
}

std::string section_label(std::size_t index, std::size_t total, std::string_view section) {
    // Takes the first and last timestamp found, so a section with a single one shows it at both
    // ends. Because sections overlap, the ranges of neighbours can overlap too.
    const std::vector<Match> stamps = timestamp_regex().find_all(section);
    if (stamps.empty()) return fmt::format("Section {} of {}", index, total);
    return fmt::format("Section {} of {}, transcript {} to {}", index, total, stamps.front().str(section),
                       stamps.back().str(section));
}

std::string build_final_report_user_prompt(std::string_view evidence, std::string_view background) {
    std::string out = render(prompts::FINAL_USER_PROMPT, evidence);
    // Escaping keeps the background inside one quoted literal but can lengthen it. summary_budgets
    // measures it by calling this function with empty evidence, so the escaped length is what
    // counts.
    if (!background.empty()) out += prompts::BACKGROUND_INTRO + json_string_literal(background);
    return out;
}

std::string render_final_system_prompt(const templates::Template& t) {
    return fmt::format(fmt::runtime(prompts::FINAL_SYSTEM_PROMPT), prompts::ENGLISH_RULE,
                       t.to_section_instructions(), t.to_markdown_structure());
}

// A cached report is used only when the summary language is known and not English, because then
// just the translation remains to be done. With no language, an unknown code or English, pass 1
// runs again.
std::optional<std::string> resolve_cached_english(const std::optional<std::string>& cached,
                                                  const std::optional<std::string>& summary_language) {
    if (!cached || trim(*cached).empty()) return std::nullopt;
    if (cached->find(SKIPPED_LANGUAGE_NOTICE) != std::string::npos) return std::nullopt;
    if (!summary_language) return std::nullopt;
    auto name = language_name_from_code(*summary_language);
    if (!name || *name == "English") return std::nullopt;
    return cached;
}

// Makes a single attempt, unlike the map and reduce calls, and leaves it to the caller to judge
// whether the returned text is empty.
expected<Completion, std::string> run_markdown_transform(const PassContext& ctx,
                                                         std::string_view system_prompt,
                                                         std::string_view user_prompt,
                                                         std::string_view stage_label) {
    if (cancelled(ctx.input.cancel)) return unexpected(std::string(SUMMARY_CANCELLED));
    const ProtectedQuotes protected_prompt = ProtectedQuotes::make(user_prompt);
    // Measures the protected text, because that is what is sent and its length may differ from
    // that of the original prompt.
    const std::uint64_t need =
        add_all({ctx.allowance, system_prompt.size(), protected_prompt.text().size(), REQUEST_OVERHEAD});
    if (ctx.limit < need) return unexpected(budget_exceeded(need, ctx.limit));
    auto reply = ctx.call(ctx.client, request_of(ctx.input, system_prompt, protected_prompt.text()));
    if (!reply) return unexpected(fmt::format("{} failed: {}", stage_label, reply.error()));
    CleanedMarkdown cleaned = clean_llm_markdown_detailed(reply->text);
    // Needs the same object that produced the prompt, and runs after cleaning so that the quotes
    // put back are not themselves cleaned.
    auto restored = protected_prompt.restore(cleaned.text);
    if (!restored) return unexpected(std::move(restored).error());
    return Completion{std::move(*restored), reply->reasoning_seen || cleaned.changed};
}

expected<NormalizationOutcome, std::string> english_markdown_after_normalization_result(
    std::string_view pass1, expected<Completion, std::string> result,
    const std::optional<rt::CancellationToken>& cancel) {
    if (!result) {
        // Cancellation is the one case that passes the error on. Any other failure, a prompt over
        // the budget included, gives back the pass-1 text with the fallback flag set.
        if (cancelled(cancel)) return unexpected(std::move(result).error());
        log::error(TARGET,
                   "English normalization pass failed; returning pass-1 markdown without hard fail: {}",
                   result.error());
        return NormalizationOutcome{std::string(pass1), false, true};
    }
    if (result->text.empty()) {
        log::warn(TARGET, "English normalization returned no visible content; returning pass-1 markdown");
        return NormalizationOutcome{std::string(pass1), result->reasoning_seen, true};
    }
    return NormalizationOutcome{std::move(result->text), result->reasoning_seen, false};
}

expected<LanguagePassResult, std::string> run_language_pass(const PassContext& ctx,
                                                            const std::string& pass1) {
    const MeetingSummaryInput& in = ctx.input;
    std::optional<std::string> target;
    // An unknown code leaves the target empty and is then handled like English.
    if (in.summary_language) target = language_name_from_code(*in.summary_language);
    if (target && *target != "English") {
        tell_stage(in, fmt::format("Translating the report into {}", *target));
        auto translated = run_markdown_transform(
            ctx, render(prompts::TRANSLATION_SYSTEM_PROMPT, *target, *target),
            render(prompts::TRANSLATION_USER_PROMPT, *target, pass1), "Translation pass");
        // A translation without visible text is turned into an error, so that it shares the
        // message below with a failed call. There is no fallback here: a failed translation ends
        // the run.
        if (translated) {
            if (auto visible = require_visible_markdown("Translation", translated->text); !visible)
                translated = unexpected(std::move(visible).error());
        }
        if (!translated)
            return unexpected(fmt::format("Translation to {} failed: {}", *target, translated.error()));
        // The untranslated pass-1 text is kept as the English version, next to the translation.
        return LanguagePassResult{std::move(translated->text), pass1, translated->reasoning_seen, false};
    }
    // A meeting detected as English needs no normalization call. This comes after the translation
    // branch, so an English meeting with another target language is still translated.
    if (in.detected_language &&
        language_name_from_code(*in.detected_language) == std::optional<std::string>("English"))
        return LanguagePassResult{pass1, pass1, false, false};
    tell_stage(in, "Checking the report's English");
    auto normalized = english_markdown_after_normalization_result(
        pass1,
        run_markdown_transform(ctx, prompts::NORMALIZATION_SYSTEM_PROMPT,
                               render(prompts::NORMALIZATION_USER_PROMPT, pass1),
                               "English normalization pass"),
        in.cancel);
    if (!normalized) return unexpected(std::move(normalized).error());
    return LanguagePassResult{normalized->english_markdown, normalized->english_markdown,
                              normalized->reasoning, normalized->fallback};
}

expected<SummaryBudgets, std::string> summary_budgets(const MeetingSummaryInput& in) {
    SummaryBudgets b;
    b.allowance = output_allowance(in.provider, in.max_tokens);
    b.limit = request_limit(in.provider, in.token_threshold);
    // Empty evidence leaves just the fixed parts of the final request, background included; what
    // remains of the limit is the room for the transcript or the notes.
    auto final_budget =
        content_budget(render_final_system_prompt(in.tmpl),
                       build_final_report_user_prompt("", in.custom_prompt), b.limit, b.allowance);
    if (!final_budget) return unexpected(std::move(final_budget).error());
    b.final_budget = *final_budget;
    // Must be set before the length instruction is rendered, since the instruction contains this
    // number and its own length reduces the map and reduce budgets. A final budget of 4020 gives
    // 2010, one of 20000 gives 6000.
    b.notes_budget = std::clamp<std::uint64_t>(b.final_budget / 2, NOTES_BUDGET_MIN, NOTES_BUDGET_MAX);
    // A map or reduce prompt with nothing inserted, its length instruction included.
    const std::string length_instruction = render_length_instruction(b.notes_budget);
    auto intermediate_budget = [&](const char* user_prompt) {
        return content_budget(prompts::INTERMEDIATE_SYSTEM_PROMPT,
                              render(user_prompt, prompts::ENGLISH_RULE, "") + length_instruction, b.limit,
                              b.allowance);
    };
    auto map_budget = intermediate_budget(prompts::MAP_USER_PROMPT);
    if (!map_budget) return unexpected(std::move(map_budget).error());
    b.map_budget = *map_budget;
    auto reduce_budget = intermediate_budget(prompts::REDUCE_USER_PROMPT);
    if (!reduce_budget) return unexpected(std::move(reduce_budget).error());
    b.reduce_budget = *reduce_budget;
    return b;
}

expected<MeetingSummaryOutput, std::string> generate_meeting_summary(http::Client& client,
                                                                     const MeetingSummaryInput& in,
                                                                     const SummaryCall& call) {
    if (cancelled(in.cancel)) return unexpected(std::string(SUMMARY_CANCELLED));
    log::info(TARGET, "Starting summary generation with provider: {}, model: {}", provider_name(in.provider),
              in.model_name);
    // Counted in characters, so text outside ASCII is not cut short here; the budgets below count
    // its bytes.
    if (count_chars(in.custom_prompt) > BACKGROUND_CONTEXT_LIMIT)
        return unexpected(
            fmt::format("Summary context is too long. Use at most {} characters.", BACKGROUND_CONTEXT_LIMIT));

    // Runs before the cache is looked at, so a template or background that is too large fails the
    // run even when a cached report could be used.
    auto budgets = summary_budgets(in);
    if (!budgets) return unexpected(std::move(budgets).error());
    const std::uint64_t allowance = budgets->allowance;
    const std::uint64_t limit = budgets->limit;
    const PassContext ctx{client, in, call, limit, allowance};
    const std::string final_system = render_final_system_prompt(in.tmpl);
    const std::string length_instruction = render_length_instruction(budgets->notes_budget);

    MeetingSummaryOutput out;
    bool reasoning = false;
    std::string pass1;
    if (auto cached = resolve_cached_english(in.cached_english, in.summary_language)) {
        log::info(TARGET, "✓ Using cached English summary ({} chars), skipping pass 1", cached->size());
        pass1 = std::move(*cached);
    } else {
        std::string evidence;
        // A transcript that fits goes to the report prompt unchanged, and chunk_count keeps its
        // default of 1.
        if (in.transcript.size() <= budgets->final_budget) {
            evidence = in.transcript;
        } else {
            auto sections = chunk_transcript_evenly(in.transcript, budgets->map_budget, SECTION_OVERLAP_CAP);
            if (!sections) return unexpected(std::move(sections).error());
            const std::size_t n = sections->size();
            out.chunk_count = static_cast<std::int64_t>(n);
            for (std::size_t i = 0; i < n; ++i) {
                const std::string& section = (*sections)[i];
                tell_stage(in, fmt::format("Reading part {} of {} of the transcript", i + 1, n));
                auto note = summarize_intermediate(
                    ctx,
                    render(prompts::MAP_USER_PROMPT, prompts::ENGLISH_RULE, section) + length_instruction);
                // One section that fails twice ends the run, so no report is written with part of
                // the meeting missing.
                if (!note)
                    return unexpected(
                        fmt::format("Transcript section {} of {} could not be summarized: {}. The saved "
                                    "transcript and previous "
                                    "notes were kept.",
                                    i + 1, n, note.error()));
                reasoning = reasoning || note->reasoning_seen;
                log::debug(TARGET, "Section {} of {} notes ({} chars):\n{}", i + 1, n, note->text.size(),
                           note->text);
                if (i > 0) evidence += NOTE_SEPARATOR;
                evidence += fmt::format("## {}\n\n{}", section_label(i + 1, n, section), note->text);
            }
            // Each round cuts the joined notes into pieces, condenses every piece and joins the
            // results in the same order. Notes that already fit leave the loop without a model
            // call.
            for (int round = 1; round <= REDUCE_ROUNDS; ++round) {
                if (evidence.size() <= budgets->final_budget) break;
                auto pieces =
                    chunk_text_with_target(evidence, budgets->reduce_budget, budgets->reduce_budget, 0);
                if (!pieces) return unexpected(std::move(pieces).error());
                std::string condensed;
                tell_stage(in, fmt::format("Condensing the notes, round {}", round));
                for (std::size_t k = 0; k < pieces->size(); ++k) {
                    auto note = summarize_intermediate(
                        ctx, render(prompts::REDUCE_USER_PROMPT, prompts::ENGLISH_RULE, (*pieces)[k]) +
                                 length_instruction);
                    if (!note) return unexpected(std::move(note).error());
                    reasoning = reasoning || note->reasoning_seen;
                    if (k > 0) condensed += NOTE_SEPARATOR;
                    condensed += note->text;
                }
                // Each round must make the notes strictly shorter; otherwise the remaining rounds
                // could spend calls without getting nearer to the budget.
                if (condensed.size() >= evidence.size()) return unexpected(std::string(DID_NOT_CONDENSE));
                log::info(TARGET, "Reduced summary round {}: {} to {} bytes", round, evidence.size(),
                          condensed.size());
                evidence = std::move(condensed);
            }
            // The loop tests the size only at the start of a round, so the result of the last
            // round is checked here.
            if (evidence.size() > budgets->final_budget)
                return unexpected(std::string(COULD_NOT_FINISH_CONDENSING));
        }

        log::info(TARGET, "Generating final markdown report with template: {}", in.template_id);
        const std::string final_user = build_final_report_user_prompt(evidence, in.custom_prompt);
        const std::uint64_t need =
            add_all({allowance, final_system.size(), final_user.size(), REQUEST_OVERHEAD});
        if (limit < need) return unexpected(budget_exceeded(need, limit));
        tell_stage(in, "Writing the report");
        // The report call is not retried; its error is returned as it stands.
        auto reply = call(client, request_of(in, final_system, final_user));
        if (!reply) return unexpected(std::move(reply).error());
        CleanedMarkdown cleaned = clean_llm_markdown_detailed(reply->text);
        reasoning = reasoning || reply->reasoning_seen || cleaned.changed;
        if (auto visible = require_visible_markdown("Final summary", cleaned.text); !visible)
            return unexpected(std::move(visible).error());
        // Both steps compare with the full transcript, even when the model saw only condensed
        // notes. Speaker names are settled first, so the action items are checked with their final
        // names.
        pass1 = keep_supported_action_items(use_transcript_speaker_names(cleaned.text, in.transcript),
                                            in.transcript);
    }
    // Applies to a cached report as well. If that one was saved with its appendix, the appendix
    // would otherwise be translated along with the text and a second one added below.
    pass1 = report_without_evidence_appendix(pass1);

    auto pass = run_language_pass(ctx, pass1);
    if (!pass) return unexpected(std::move(pass).error());
    reasoning = reasoning || pass->reasoning;

    // Notes are drawn from the English text and shared by both versions; the headings looked for
    // below are English and might not be found in a translation. The break adds the caveat once,
    // however many headings match.
    std::string note = figures_note(pass->english_markdown, in.transcript);
    for (std::string_view line : split_lines(pass->english_markdown)) {
        if (is_heading_like(line) && heading_is(line, {"action items", "key decisions", "decisions"})) {
            note += prompts::ACTION_ITEM_CAVEAT;
            break;
        }
    }
    // Units are marked before the appendix is attached, so its own text is not examined.
    out.english_markdown = mark_wrong_units(pass->english_markdown, in.transcript);
    out.markdown = mark_wrong_units(pass->final_markdown, in.transcript);
    if (!note.empty()) {
        const std::string appendix = std::string("\n\n") + EVIDENCE_APPENDIX_MARKER + note;
        out.english_markdown += appendix;
        out.markdown += appendix;
    }
    out.reasoning_stripped = reasoning;
    out.normalization_fallback = pass->normalization_fallback;
    return out;
}

}  // namespace qv::summary::processor
