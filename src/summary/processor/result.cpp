#include "summary/processor/result.hpp"

#include <fmt/format.h>

#include "summary/processor/markdown.hpp"
#include "summary/processor/transcript.hpp"

namespace qv::summary::processor {

namespace {

const std::vector<std::string> SOURCE_FIELDS = {"pipeline_version",
                                                "transcript_fingerprint",
                                                "custom_prompt_fingerprint",
                                                "template_id",
                                                "template_fingerprint",
                                                "token_threshold",
                                                "model_provider",
                                                "model_name",
                                                "ollama_endpoint",
                                                "custom_openai_endpoint",
                                                "max_tokens",
                                                "temperature",
                                                "top_p"};
const std::vector<std::string> CACHE_FIELDS = {"markdown", "source", "output_language"};

template <class T>
Json optional_json(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}
Json optional_f32(const std::optional<float>& v) { return v ? json::f32(*v) : Json(nullptr); }

// Opens a record: arrays must hold exactly the fields.
expected<json::RecordReader, std::string> open_record(const Json& value,
                                                      const std::vector<std::string>& fields,
                                                      const char* name) {
    if (value.is_array() && value.size() != fields.size())
        return unexpected(fmt::format("invalid length {}, expected {} with {} elements", value.size(), name,
                                      fields.size()));
    return json::RecordReader::open(value, fields, name);
}

template <class T>
expected<void, std::string> take(const json::RecordReader& r, const char* field, T& into) {
    auto v = r.get<T>(field);
    if (!v) return unexpected(std::move(v).error());
    into = std::move(*v);
    return {};
}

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

Json to_json(const SummaryCacheSource& s) {
    // Keys in byte order.
    Json j = Json::object();
    j["custom_openai_endpoint"] = optional_json(s.custom_openai_endpoint);
    j["custom_prompt_fingerprint"] = s.custom_prompt_fingerprint;
    j["max_tokens"] = optional_json(s.max_tokens);
    j["model_name"] = s.model_name;
    j["model_provider"] = s.model_provider;
    j["ollama_endpoint"] = optional_json(s.ollama_endpoint);
    j["pipeline_version"] = s.pipeline_version;
    j["template_fingerprint"] = s.template_fingerprint;
    j["template_id"] = s.template_id;
    j["temperature"] = optional_f32(s.temperature);
    j["token_threshold"] = s.token_threshold;
    j["top_p"] = optional_f32(s.top_p);
    j["transcript_fingerprint"] = s.transcript_fingerprint;
    return j;
}

Json to_json(const EnglishSummaryCache& c) {
    Json j = Json::object();
    j["markdown"] = c.markdown;
    j["output_language"] = optional_json(c.output_language);
    j["source"] = to_json(c.source);
    return j;
}

expected<SummaryCacheSource, std::string> read_summary_cache_source(const Json& value) {
    auto r = open_record(value, SOURCE_FIELDS, "struct SummaryCacheSource");
    if (!r) return unexpected(std::move(r).error());
    SummaryCacheSource s;
    for (auto step :
         {take(*r, "pipeline_version", s.pipeline_version),
          take(*r, "transcript_fingerprint", s.transcript_fingerprint),
          take(*r, "custom_prompt_fingerprint", s.custom_prompt_fingerprint),
          take(*r, "template_id", s.template_id), take(*r, "template_fingerprint", s.template_fingerprint),
          take(*r, "token_threshold", s.token_threshold), take(*r, "model_provider", s.model_provider),
          take(*r, "model_name", s.model_name), take(*r, "ollama_endpoint", s.ollama_endpoint),
          take(*r, "custom_openai_endpoint", s.custom_openai_endpoint), take(*r, "max_tokens", s.max_tokens),
          take(*r, "temperature", s.temperature), take(*r, "top_p", s.top_p)})
        if (!step) return unexpected(std::move(step).error());
    return s;
}

expected<EnglishSummaryCache, std::string> read_english_summary_cache(const Json& value) {
    auto r = open_record(value, CACHE_FIELDS, "struct EnglishSummaryCache");
    if (!r) return unexpected(std::move(r).error());
    EnglishSummaryCache c;
    if (auto ok = take(*r, "markdown", c.markdown); !ok) return unexpected(std::move(ok).error());
    const Json* source = r->find("source");
    if (!source) return unexpected(json::missing_field("source"));
    auto s = read_summary_cache_source(*source);
    if (!s) return unexpected(std::move(s).error());
    c.source = std::move(*s);
    if (auto ok = take(*r, "output_language", c.output_language); !ok)
        return unexpected(std::move(ok).error());
    return c;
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
