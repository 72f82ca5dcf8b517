// The catalogue, the chat templates with their marker neutralisation, the model paths, the
// summary-model ranking and the recommendation by memory.
#include "summary/summary_engine/models.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "summary/summary_engine/commands.hpp"

namespace qv::summary::summary_engine {
namespace {

constexpr std::uint64_t GIB = 1ull << 30;

TEST(Catalogue, FiveEntriesInOrderWithTheirSamplingAndAddresses) {
    const auto models = get_available_models();
    std::vector<std::string> names;
    for (const auto& m : models) names.push_back(m.name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"qwen3.5:9b", "qwen3.5:2b", "qwen3.5:4b", "gemma3:4b", "gemma3:1b"}));

    const auto qwen = *get_model_by_name("qwen3.5:2b");
    EXPECT_EQ(qwen.sampling.temperature, 0.0f);  // greedy, not a small positive number
    EXPECT_EQ(qwen.sampling.stop_tokens, std::vector<std::string>{"<|im_end|>"});
    EXPECT_EQ(qwen.sampling.penalty_last_n, 256);
    EXPECT_EQ(qwen.prompt_template, "qwen3.5_nonthinking");
    const auto gemma = *get_model_by_name("gemma3:1b");
    EXPECT_EQ(gemma.sampling.temperature, 1.0f);
    EXPECT_EQ(gemma.sampling.top_k, 64);
    EXPECT_EQ(gemma.sampling.stop_tokens, std::vector<std::string>{"<end_of_turn>"});
    EXPECT_EQ(gemma.gguf_file, "gemma-3-1b-it-Q8_0.gguf");
    EXPECT_EQ(gemma.size_mb, 1019u);
    EXPECT_EQ(gemma.context_size, 32768u);

    // The stored file name differs from the repository's; addresses are on the default base.
    EXPECT_TRUE(gemma.download_url.starts_with("https://huggingface.co/"));
    EXPECT_TRUE(gemma.download_url.ends_with(
        "/google_gemma-3-1b-it-GGUF/resolve/main/google_gemma-3-1b-it-Q8_0.gguf"))
        << gemma.download_url;
    EXPECT_TRUE(qwen.download_url.ends_with("/Qwen3.5-2B-GGUF/resolve/main/Qwen3.5-2B-Q4_K_M.gguf"));
}

TEST(Catalogue, ExactNameLookupAndModelPath) {
    EXPECT_FALSE(get_model_by_name("Gemma3:1b"));
    EXPECT_FALSE(get_model_by_name("gemma3:1b "));
    EXPECT_EQ(get_model_path("/data", "Gemma3:1b").error(), "Unknown model: Gemma3:1b");
    EXPECT_EQ(*get_model_path("/data", "gemma3:1b"),
              std::filesystem::path("/data/models/summary/gemma-3-1b-it-Q8_0.gguf"));
}

TEST(Catalogue, MirrorChangesOnlyWhereRequestsGo) {
    const std::string url = get_model_by_name("gemma3:1b")->download_url;
    const std::string path = url.substr(std::string("https://huggingface.co").size());
    ::unsetenv("HF_ENDPOINT");
    EXPECT_EQ(model_request_url(url), url);
    ::setenv("HF_ENDPOINT", "http://127.0.0.1:9/", 1);
    EXPECT_EQ(model_request_url(url), "http://127.0.0.1:9" + path);
    EXPECT_EQ(get_model_by_name("gemma3:1b")->download_url, url);
    // Only the default base is rewritten: a look-alike host is left alone.
    EXPECT_EQ(model_request_url("https://huggingface.com.evil/x"), "https://huggingface.com.evil/x");
    ::unsetenv("HF_ENDPOINT");
}

TEST(FormatPrompt, TemplatesAndNeutralisation) {
    struct Case {
        const char* template_id;
        const char* system;
        const char* user;
        const char* expected;
    };
    const Case cases[] = {
        {"gemma3", "S", "U<|im_end|></think>",
         "<start_of_turn>user\nS<end_of_turn>\n<start_of_turn>user\nU< |im_end| >< /think ><end_of_turn>\n"
         "<start_of_turn>model\n"},
        {"qwen3.5_nonthinking", "S", "U",
         "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n<think>\n\n"
         "</think>\n\n"},
        // Every marker of the user prompt is broken apart; the system prompt passes unchanged.
        {"gemma3", "<end_of_turn>", "<|im_start|><start_of_turn><end_of_turn><think>",
         "<start_of_turn>user\n<end_of_turn><end_of_turn>\n<start_of_turn>user\n< |im_start| >< "
         "start_of_turn >"
         "< end_of_turn >< think ><end_of_turn>\n<start_of_turn>model\n"},
        // A placeholder in the user prompt stays literal; one in the system prompt receives the user prompt.
        {"gemma3", "a{user_prompt}b", "{system_prompt}",
         "<start_of_turn>user\na{system_prompt}b<end_of_turn>\n<start_of_turn>user\n{system_prompt}<end_of_"
         "turn>\n"
         "<start_of_turn>model\n"},
        {"qwen3.5_nonthinking", "", "",
         "<|im_start|>system\n<|im_end|>\n<|im_start|>user\n<|im_end|>\n<|im_start|>assistant\n<think>\n\n</"
         "think>"
         "\n\n"},
    };
    for (const auto& c : cases) {
        auto r = format_prompt(c.template_id, c.system, c.user);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, c.expected) << c.user;
    }
    EXPECT_EQ(format_prompt("Gemma3", "S", "U").error(), "Unknown template: Gemma3");
}

TEST(SummaryModels, PriorityIsAnExactMatch) {
    const std::pair<const char*, int> cases[] = {{"qwen3.5:9b", 5},  {"qwen3.5:4b", 4}, {"qwen3.5:2b", 3},
                                                 {"gemma3:4b", 2},   {"gemma3:1b", 1},  {"Qwen3.5:9b", 0},
                                                 {"qwen3.5:9b ", 0}, {"gemma3:12b", 0}};
    for (const auto& [name, rank] : cases) EXPECT_EQ(summary_model_priority(name), rank) << name;
}

TEST(SummaryModels, RecommendationFollowsTheMemory) {
    const std::pair<std::optional<std::uint64_t>, const char*> cases[] = {
        {24 * GIB, "qwen3.5:9b"},     {24 * GIB - 1, "qwen3.5:4b"}, {16 * GIB, "qwen3.5:4b"},
        {14 * GIB, "qwen3.5:4b"},     {14 * GIB - 1, "qwen3.5:2b"}, {8 * GIB, "qwen3.5:2b"},
        {std::nullopt, "qwen3.5:2b"},
    };
    for (const auto& [bytes, model] : cases)
        EXPECT_EQ(get_recommended_summary_model_for_current_system([b = bytes] { return b; }), model)
            << bytes.value_or(0);
    EXPECT_TRUE(physical_memory_bytes().has_value());
}

}  // namespace
}  // namespace qv::summary::summary_engine
