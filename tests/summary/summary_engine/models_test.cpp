// The catalogue, the chat templates with their marker neutralisation, the model paths, the
// summary-model ranking and the recommendation by memory.
#include "summary/summary_engine/models.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "summary/summary_engine/commands.hpp"

namespace qv::summary::summary_engine {
namespace {

// Holds the model catalogue, prompt formatting and the choice of a summary model to literal
// expected values, so an edit to the catalogue has to be repeated here. The lookups go through
// get_model_by_name, and its download address is then fed to the request-address test. That test
// changes HF_ENDPOINT, which the whole process shares, and clears it again at the end. The memory
// test passes in its own reader, so its table gives the same result on every machine.
constexpr std::uint64_t GIB = 1ull << 30;

TEST(Catalogue, FiveEntriesInOrderWithTheirSamplingAndAddresses) {
    const auto models = get_available_models();
    std::vector<std::string> names;
    for (const auto& m : models) names.push_back(m.name);
    // Comparing whole vectors checks the order and the number of entries together, so an added or
    // moved model fails here.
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
}

TEST(Catalogue, EveryFileIsPinnedToARevisionWithItsLengthAndDigest) {
    struct Pin {
        const char* name;
        const char* url;
        std::uint64_t bytes;
        const char* sha256;
        std::uint64_t size_mb;
    };
    // Each address names a fixed revision instead of a branch, so the bytes behind it should keep
    // matching the length and digest beside it. Changing a model means changing address, length,
    // digest and megabytes together.
    const Pin pins[] = {
        {"qwen3.5:9b",
         "https://huggingface.co/unsloth/Qwen3.5-9B-GGUF/resolve/3885219b6810b007914f3a7950a8d1b469d598a5/"
         "Qwen3.5-9B-Q4_K_M.gguf",
         5680522464, "03b74727a860a56338e042c4420bb3f04b2fec5734175f4cb9fa853daf52b7e8", 5417},
        {"qwen3.5:2b",
         "https://huggingface.co/unsloth/Qwen3.5-2B-GGUF/resolve/f6d5376be1edb4d416d56da11e5397a961aca8ae/"
         "Qwen3.5-2B-Q4_K_M.gguf",
         1280835840, "aaf42c8b7c3cab2bf3d69c355048d4a0ee9973d48f16c731c0520ee914699223", 1221},
        {"qwen3.5:4b",
         "https://huggingface.co/unsloth/Qwen3.5-4B-GGUF/resolve/e87f176479d0855a907a41277aca2f8ee7a09523/"
         "Qwen3.5-4B-Q4_K_M.gguf",
         2740937888, "00fe7986ff5f6b463e62455821146049db6f9313603938a70800d1fb69ef11a4", 2614},
        {"gemma3:4b",
         "https://huggingface.co/bartowski/google_gemma-3-4b-it-GGUF/resolve/"
         "71506238f970075ca85125cd749c28b1b0eee84e/google_gemma-3-4b-it-Q4_K_M.gguf",
         2489758112, "4996030242583a40aa151ff93f49ed787ac8c25e4120c3ae4588b2e2a7d1ae94", 2374},
        {"gemma3:1b",
         "https://huggingface.co/bartowski/google_gemma-3-1b-it-GGUF/resolve/"
         "116f76234503685a98f572982177b11d44ec8ff1/google_gemma-3-1b-it-Q8_0.gguf",
         1069306624, "375e12a4a18929a641f9744b060d4a7cf4e279530750555828ec0c117870bc96", 1019},
    };
    for (const auto& pin : pins) {
        const auto model = get_model_by_name(pin.name);
        // Stops the test before an empty result is dereferenced below.
        ASSERT_TRUE(model) << pin.name;
        EXPECT_EQ(model->download_url, pin.url);
        EXPECT_EQ(model->file_bytes, pin.bytes) << pin.name;
        EXPECT_EQ(model->sha256, pin.sha256) << pin.name;
        // The megabytes follow no single rounding rule, hence the tolerance in the next check:
        // 1069306624 bytes are about 1019.77 MiB and listed as 1019, while 2740937888 are about
        // 2613.96 and listed as 2614.
        EXPECT_EQ(model->size_mb, pin.size_mb) << pin.name;
        // The catalogue's approximate megabytes agree with the pinned length (within one MiB).
        EXPECT_NEAR(static_cast<double>(pin.bytes) / (1024 * 1024), static_cast<double>(pin.size_mb), 1.0)
            << pin.name;
    }
}

TEST(Catalogue, ExactNameLookupAndModelPath) {
    // Lookup neither folds case nor trims, so a capital letter or a trailing space makes the name
    // unknown.
    EXPECT_FALSE(get_model_by_name("Gemma3:1b"));
    EXPECT_FALSE(get_model_by_name("gemma3:1b "));
    // The error repeats the name exactly as it was given.
    EXPECT_EQ(get_model_path("/data", "Gemma3:1b").error(), "Unknown model: Gemma3:1b");
    EXPECT_EQ(*get_model_path("/data", "gemma3:1b"),
              std::filesystem::path("/data/models/summary/gemma-3-1b-it-Q8_0.gguf"));
}

TEST(Catalogue, MirrorChangesOnlyWhereRequestsGo) {
    const std::string url = get_model_by_name("gemma3:1b")->download_url;
    // The base is cut without a trailing slash, so the remaining path keeps its leading one.
    const std::string path = url.substr(std::string("https://huggingface.co").size());
    ::unsetenv("HF_ENDPOINT");
    EXPECT_EQ(model_request_url(url), url);
    ::setenv("HF_ENDPOINT", "http://127.0.0.1:9/", 1);
    // The variable's value ends in a slash and the path begins with one; the expected address has
    // just one between them.
    EXPECT_EQ(model_request_url(url), "http://127.0.0.1:9" + path);
    // Checked while the variable is still set: the catalogue keeps reporting the default address.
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
    // A marker is broken by a space after its opening bracket and one before its closing bracket,
    // so "</think>" becomes "< /think >". The markers of both template families are treated this
    // way whichever template is chosen. In the placeholder case the system prompt goes in first,
    // leaving two {user_prompt} places; both then receive the text "{system_prompt}", which is not
    // expanded again.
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
    // Names that match no ranked model exactly get 0, below every known one. The ranks do not
    // follow catalogue order: "qwen3.5:2b" is listed second there but ranks below "qwen3.5:4b".
    const std::pair<const char*, int> cases[] = {{"qwen3.5:9b", 5},  {"qwen3.5:4b", 4}, {"qwen3.5:2b", 3},
                                                 {"gemma3:4b", 2},   {"gemma3:1b", 1},  {"Qwen3.5:9b", 0},
                                                 {"qwen3.5:9b ", 0}, {"gemma3:12b", 0}};
    for (const auto& [name, rank] : cases) EXPECT_EQ(summary_model_priority(name), rank) << name;
}

TEST(SummaryModels, RecommendationFollowsTheMemory) {
    // Both limits are inclusive and tested one byte to each side: 24 GiB gives the 9b model, one
    // byte less the 4b; 14 GiB still gives the 4b, one byte less the 2b. An unknown amount is
    // treated like a small one.
    const std::pair<std::optional<std::uint64_t>, const char*> cases[] = {
        {24 * GIB, "qwen3.5:9b"},     {24 * GIB - 1, "qwen3.5:4b"}, {16 * GIB, "qwen3.5:4b"},
        {14 * GIB, "qwen3.5:4b"},     {14 * GIB - 1, "qwen3.5:2b"}, {8 * GIB, "qwen3.5:2b"},
        {std::nullopt, "qwen3.5:2b"},
    };
    for (const auto& [bytes, model] : cases)
        EXPECT_EQ(get_recommended_summary_model_for_current_system([b = bytes] { return b; }), model)
            << bytes.value_or(0);
    // The real reader is only asked for a value, since the amount depends on the machine.
    EXPECT_TRUE(physical_memory_bytes().has_value());
}

}  // namespace
}  // namespace qv::summary::summary_engine
