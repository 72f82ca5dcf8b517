#include "summary/processor/result.hpp"

#include <fmt/format.h>

#include "summary/processor/markdown.hpp"
#include "summary/processor/transcript.hpp"

namespace qv::summary::processor {

namespace {

std::optional<std::string> output_language_name(const std::optional<std::string>& code) {
    if (!code) return std::nullopt;
    return language_name_from_code(trim(*code));
}

}  // namespace

std::string fingerprint(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return fmt::format("{:016x}:{}", hash, text.size());
}

std::string template_cache_fingerprint(const templates::Template& t) {
    return fingerprint(t.to_markdown_structure() + "\n---SECTION-INSTRUCTIONS---\n" +
                       t.to_section_instructions());
}

SummaryCacheSource build_summary_cache_source(CacheSourceInputs in) {
    return SummaryCacheSource{PIPELINE_VERSION,
                              fingerprint(in.transcript),
                              fingerprint(in.custom_prompt),
                              std::move(in.template_id),
                              std::move(in.template_fingerprint),
                              in.token_threshold,
                              std::move(in.model_provider),
                              std::move(in.model_name),
                              std::move(in.ollama_endpoint),
                              std::move(in.custom_openai_endpoint),
                              in.max_tokens,
                              in.temperature,
                              in.top_p};
}

// The source is stored with its keys in this order (not quite byte order, "temperature" follows
// "template_id"), which stored caches are compared by; its other forms come from its fields.
Json to_json(const SummaryCacheSource& s) {
    static constexpr const char* STORED_ORDER[] = {"custom_openai_endpoint",
                                                   "custom_prompt_fingerprint",
                                                   "max_tokens",
                                                   "model_name",
                                                   "model_provider",
                                                   "ollama_endpoint",
                                                   "pipeline_version",
                                                   "template_fingerprint",
                                                   "template_id",
                                                   "temperature",
                                                   "token_threshold",
                                                   "top_p",
                                                   "transcript_fingerprint"};
    const Json j = fields::to_json(s);
    Json out = Json::object();
    for (const char* key : STORED_ORDER) out[key] = j.at(key);
    return out;
}

// Its keys in byte order, the source in its stored order.
Json to_json(const EnglishSummaryCache& c) {
    Json j = Json::object();
    j["markdown"] = c.markdown;
    j["output_language"] = fields::write_value(c.output_language);
    j["source"] = to_json(c.source);
    return j;
}

expected<SummaryCacheSource, std::string> read_summary_cache_source(const Json& value) {
    return json::read_as<SummaryCacheSource>(value);
}

expected<EnglishSummaryCache, std::string> read_english_summary_cache(const Json& value) {
    return json::read_as<EnglishSummaryCache>(value);
}

expected<Json, std::string> build_summary_result_json(std::string_view final_markdown,
                                                      std::string_view english_markdown,
                                                      SummaryCacheSource source,
                                                      const std::optional<std::string>& output_language,
                                                      bool reasoning_stripped, bool normalization_fallback) {
    const CleanedMarkdown final_clean = clean_llm_markdown_detailed(final_markdown);
    if (auto ok = require_visible_markdown("Final summary", final_clean.text); !ok)
        return unexpected(std::move(ok).error());
    std::string_view body = final_clean.text;
    const std::string_view lead = trim_start(body);
    if (lead.starts_with("# ")) {
        const std::size_t nl = lead.find('\n');
        body = nl == std::string_view::npos ? std::string_view() : trim_start(lead.substr(nl));
    }
    if (trim(body).empty())
        return unexpected(std::string("Final summary contains no visible content after title removal"));
    const CleanedMarkdown english_clean = clean_llm_markdown_detailed(english_markdown);
    if (auto ok = require_visible_markdown("English summary", english_clean.text); !ok)
        return unexpected(std::move(ok).error());

    EnglishSummaryCache cache{english_clean.text, std::move(source), output_language_name(output_language)};
    Json j = Json::object();
    j["english_cache"] = to_json(cache);
    j["markdown"] = std::string(body);
    j["normalization_fallback"] = normalization_fallback;
    j["reasoning_stripped"] = reasoning_stripped || final_clean.changed || english_clean.changed;
    return j;
}

expected<std::optional<std::string>, std::string> extract_cached_english_markdown(
    std::string_view stored, const SummaryCacheSource& current,
    const std::optional<std::string>& output_language) {
    const std::optional<std::string> wanted = output_language_name(output_language);
    if (!wanted || *wanted == "English") return std::optional<std::string>();
    if (!Json::accept(stored)) {
        auto parsed = json::parse_strict(stored);
        return unexpected(parsed ? std::string("invalid JSON") : std::move(parsed).error());
    }
    auto parsed = json::parse_strict(stored);  // a key given twice: nothing to reuse
    if (!parsed || !parsed->is_object()) return std::optional<std::string>();
    auto it = parsed->find("english_cache");
    if (it == parsed->end()) return std::optional<std::string>();
    auto cache = read_english_summary_cache(*it);
    if (!cache || !(cache->source == current)) return std::optional<std::string>();
    if (cache->output_language && *cache->output_language == *wanted) return std::optional<std::string>();
    if (trim(cache->markdown).empty()) return std::optional<std::string>();
    return std::optional<std::string>(cache->markdown);
}

}  // namespace qv::summary::processor
