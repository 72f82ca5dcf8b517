#pragma once
// The summary result object stored with a finished run, and the English cache inside it.
//
//   auto source = build_summary_cache_source({...});            // fingerprints of every input
//   auto json = build_summary_result_json(final_md, english_md, source, "de", false, false);
//   extract_cached_english_markdown(stored_text, source, "fr");  // the English report, or nothing
//
// The object is written with keys in byte order at every level and absent values as null. Records
// are read back as objects (any key order, unknown keys ignored, a key twice refused) or as arrays
// of exactly their fields in declared order; any reading error means there is nothing to reuse.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "summary/templates/types.hpp"
#include "util/expected.hpp"
#include "util/fields.hpp"
#include "util/json.hpp"

namespace qv::summary::processor {

inline constexpr std::uint32_t PIPELINE_VERSION = 4;

// FNV-1a 64 of the bytes as 16 lowercase hex digits, ":" and the byte length.
std::string fingerprint(std::string_view text);

struct SummaryCacheSource {
    std::uint32_t pipeline_version = PIPELINE_VERSION;
    std::string transcript_fingerprint;
    std::string custom_prompt_fingerprint;
    std::string template_id;
    std::string template_fingerprint;
    std::uint64_t token_threshold = 0;
    std::string model_provider;
    std::string model_name;
    std::optional<std::string> ollama_endpoint;
    std::optional<std::string> custom_openai_endpoint;
    std::optional<std::uint32_t> max_tokens;
    std::optional<float> temperature;
    std::optional<float> top_p;

    QV_FIELDS(SummaryCacheSource, QV_FIELD(pipeline_version), QV_FIELD(transcript_fingerprint),
              QV_FIELD(custom_prompt_fingerprint), QV_FIELD(template_id), QV_FIELD(template_fingerprint),
              QV_FIELD(token_threshold), QV_FIELD(model_provider), QV_FIELD(model_name),
              QV_FIELD(ollama_endpoint), QV_FIELD(custom_openai_endpoint), QV_FIELD(max_tokens),
              QV_FIELD(temperature), QV_FIELD(top_p))
    // An object, or an array of exactly the fields.
    static constexpr fields::ReadRules reading{"struct SummaryCacheSource", true, true, true};

    bool operator==(const SummaryCacheSource&) const = default;
};

struct EnglishSummaryCache {
    std::string markdown;
    SummaryCacheSource source;
    std::optional<std::string> output_language;

    QV_FIELDS(EnglishSummaryCache, QV_FIELD(markdown), QV_FIELD(source), QV_FIELD(output_language))
    // An object, or an array of exactly the fields.
    static constexpr fields::ReadRules reading{"struct EnglishSummaryCache", true, true, true};
};

struct CacheSourceInputs {
    std::string_view transcript{};
    std::string_view custom_prompt{};
    std::string template_id{};
    std::string template_fingerprint{};
    std::uint64_t token_threshold = 0;
    std::string model_provider{};
    std::string model_name{};
    std::optional<std::string> ollama_endpoint{};
    std::optional<std::string> custom_openai_endpoint{};
    std::optional<std::uint32_t> max_tokens{};
    std::optional<float> temperature{};
    std::optional<float> top_p{};
};

std::string template_cache_fingerprint(const templates::Template& t);
SummaryCacheSource build_summary_cache_source(CacheSourceInputs inputs);

Json to_json(const SummaryCacheSource& source);
Json to_json(const EnglishSummaryCache& cache);
expected<SummaryCacheSource, std::string> read_summary_cache_source(const Json& value);
expected<EnglishSummaryCache, std::string> read_english_summary_cache(const Json& value);

// The object, or the visibility or title-removal failure of the final or English report.
expected<Json, std::string> build_summary_result_json(std::string_view final_markdown,
                                                      std::string_view english_markdown,
                                                      SummaryCacheSource source,
                                                      const std::optional<std::string>& output_language,
                                                      bool reasoning_stripped, bool normalization_fallback);

// The stored English report when it may be reused, nothing, or the JSON parse error of `stored`.
expected<std::optional<std::string>, std::string> extract_cached_english_markdown(
    std::string_view stored, const SummaryCacheSource& current,
    const std::optional<std::string>& output_language);

}  // namespace qv::summary::processor

