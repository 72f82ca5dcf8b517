// The summary result object: fingerprints, key order and nulls, title removal, the reading rules
// and the reuse decision of the English cache.
#include "summary/processor/result.hpp"

#include <gtest/gtest.h>

#include "summary/templates/loader.hpp"

namespace {

using namespace qv::summary::processor;
using qv::Json;

SummaryCacheSource source() {
    return build_summary_cache_source({.transcript = "[00:01] [Host (S1)] hi",
                                       .custom_prompt = "",
                                       .template_id = "standard_meeting",
                                       .template_fingerprint = template_cache_fingerprint(
                                           *qv::summary::templates::get_template("standard_meeting")),
                                       .token_threshold = 32000,
                                       .model_provider = "openai",
                                       .model_name = "gpt-4o"});
}

std::string stored(const SummaryCacheSource& s, const std::optional<std::string>& language) {
    return qv::json::dump(
        *build_summary_result_json("# T\n\nBody", "# T\n\nEnglish body", s, language, false, false));
}

TEST(Fingerprint, FnvOfTheBytesAndTheByteLength) {
    EXPECT_EQ(fingerprint(""), "cbf29ce484222325:0");
    EXPECT_EQ(fingerprint("abc"), "e71fa2190541574b:3");
    EXPECT_EQ(fingerprint("é"), "0ac21707b7181e01:2");
    auto t = *qv::summary::templates::get_template("standard_meeting");
    const std::string before = template_cache_fingerprint(t);
    t.sections[1].instruction += " ";
    EXPECT_NE(template_cache_fingerprint(t), before);
    t.sections[1].instruction.pop_back();
    t.sections[1].format = "paragraph";  // used by neither rendering
    EXPECT_EQ(template_cache_fingerprint(t), before);
}

TEST(ResultObject, KeysInByteOrderAbsentValuesNull) {
    SummaryCacheSource s = source();
    s.top_p = 0.9f;
    auto j = build_summary_result_json("<think>x</think># Weekly\n\nBody", "# Weekly\n\nBody", s, "zh_tw",
                                       false, true);
    ASSERT_TRUE(j) << j.error();
    const std::string text = qv::json::dump(*j);
    EXPECT_EQ(
        text,
        "{\"english_cache\":{\"markdown\":\"# Weekly\\n\\nBody\",\"output_language\":\"Traditional Chinese\","
        "\"source\":{\"custom_openai_endpoint\":null,\"custom_prompt_fingerprint\":\"cbf29ce484222325:0\","
        "\"max_tokens\":null,\"model_name\":\"gpt-4o\",\"model_provider\":\"openai\",\"ollama_endpoint\":"
        "null,"
        "\"pipeline_version\":4,\"template_fingerprint\":\"" +
            s.template_fingerprint +
            "\",\"template_id\":\"standard_meeting\",\"temperature\":null,"
            "\"token_threshold\":32000,\"top_p\":0.9,\"transcript_fingerprint\":\"" +
            s.transcript_fingerprint +
            "\"}},\"markdown\":\"Body\",\"normalization_fallback\":true,"
            "\"reasoning_stripped\":true}");
    EXPECT_TRUE(build_summary_result_json("B", "E", s, "xx", false, false)
                    ->at("english_cache")["output_language"]
                    .is_null());
    EXPECT_EQ(
        build_summary_result_json("B", "E", s, " de ", false, false)->at("english_cache")["output_language"],
        "German");
}

TEST(ResultObject, TitleRemovalAndVisibilityChecks) {
    struct Case {
        const char* final_report;
        const char* english;
        const char* markdown_or_error;
        bool ok;
    } cases[] = {
        {"# Title\n\nBody line", "E", "Body line", true},
        {"  # Title\n\nBody line", "E", "Body line", true},
        {"## Sub\nBody", "E", "## Sub\nBody", true},
        {"#Title\nBody", "E", "#Title\nBody", true},
        {"# Title", "E", "Final summary contains no visible content after title removal", false},
        {"# Title\n  \n", "E", "Final summary contains no visible content after title removal", false},
        {"<think>x</think>", "", "Final summary returned no visible summary content after reasoning removal",
         false},
        {"Body", "<think>open", "English summary contained an unterminated reasoning marker", false},
    };
    for (const Case& c : cases) {
        auto j = build_summary_result_json(c.final_report, c.english, source(), std::nullopt, false, false);
        ASSERT_EQ(j.has_value(), c.ok) << c.final_report;
        EXPECT_EQ(c.ok ? j->at("markdown").get<std::string>() : j.error(), c.markdown_or_error)
            << c.final_report;
    }
}

TEST(EnglishCache, ReuseOnlyForAnotherLanguageWithTheSameSources) {
    const SummaryCacheSource s = source();
    SummaryCacheSource other_top_p = s;
    other_top_p.top_p = 0.9f;
    SummaryCacheSource other_template = s;
    other_template.template_fingerprint = "0000000000000000:1";
    struct Case {
        std::string stored;
        std::optional<std::string> language;
        std::optional<std::string> reused;
    } cases[] = {
        {stored(s, "fr"), "de", "# T\n\nEnglish body"},
        {stored(s, "de"), "de", std::nullopt},
        {stored(s, "de"), "DE-at", std::nullopt},
        {stored(s, "fr"), "en", std::nullopt},
        {stored(s, "fr"), std::nullopt, std::nullopt},
        {stored(s, std::nullopt), "de", "# T\n\nEnglish body"},
        {stored(other_top_p, "fr"), "de", std::nullopt},
        {stored(other_template, "fr"), "de", std::nullopt},
        {"{}", "de", std::nullopt},
        {"[1,2]", "de", std::nullopt},
        {R"({"english_cache":{"markdown":"  ","source":)" + qv::json::dump(to_json(s)) + "}}", "de",
         std::nullopt},
    };
    for (const Case& c : cases) {
        auto r = extract_cached_english_markdown(c.stored, s, c.language);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, c.reused) << c.stored << " for " << c.language.value_or("none");
    }
    EXPECT_FALSE(extract_cached_english_markdown("not json", s, "de"));
    EXPECT_TRUE(extract_cached_english_markdown("not json", s, "en"));  // an English run never reads it
}

TEST(EnglishCache, RecordsReadAsObjectsOrExactArrays) {
    const SummaryCacheSource s = source();
    Json array = Json::array({s.pipeline_version, s.transcript_fingerprint, s.custom_prompt_fingerprint,
                              s.template_id, s.template_fingerprint, s.token_threshold, s.model_provider,
                              s.model_name, nullptr, nullptr, nullptr, nullptr, nullptr});
    auto with_source = [](const Json& src) {
        return qv::json::dump(Json{{"english_cache", Json::array({"# English", src, "French"})}});
    };
    EXPECT_EQ(*extract_cached_english_markdown(with_source(array), s, "de"), "# English");
    Json short_array = array;
    short_array.erase(short_array.size() - 1);
    EXPECT_EQ(*extract_cached_english_markdown(with_source(short_array), s, "de"), std::nullopt);

    Json object = to_json(s);
    object["unknown_extra"] = 1;
    EXPECT_EQ(*extract_cached_english_markdown(with_source(object), s, "de"), "# English");
    Json wrong_type = to_json(s);
    wrong_type["token_threshold"] = "32000";
    EXPECT_EQ(*extract_cached_english_markdown(with_source(wrong_type), s, "de"), std::nullopt);
    Json missing = to_json(s);
    missing.erase("model_name");
    EXPECT_EQ(*extract_cached_english_markdown(with_source(missing), s, "de"), std::nullopt);
    Json optional_missing = to_json(s);
    optional_missing.erase("top_p");
    EXPECT_EQ(*extract_cached_english_markdown(with_source(optional_missing), s, "de"), "# English");

    std::string twice = with_source(to_json(s));
    twice.insert(twice.find("\"custom_openai_endpoint\""), "\"model_name\":\"x\",");
    auto dup = extract_cached_english_markdown(twice, s, "de");
    ASSERT_TRUE(dup) << dup.error();
    EXPECT_EQ(*dup, std::nullopt);
}

}  // namespace
