/*
 * Checks the text that goes to and comes from chat providers, without any network. Provider names
 * are parsed into the enum, request builders are compared as whole dumped JSON strings, and sample
 * replies go through a parse step and then a completion step. Comparing dumped strings pins key
 * order and number formatting as well as content, so a builder that adds, renames or reorders a
 * field breaks a test here. The reply tests share one row type and one checking helper, which
 * keeps an unreadable reply apart from a readable one that the completion rule turns down.
 */
#include "summary/chat_wire.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "database/repositories/setting.hpp"
#include "summary/llm_provider.hpp"
#include "util/json.hpp"

namespace qv::summary {
namespace {

// Matching is on the lower-cased text against fixed spellings, with no trimming and no folding of
// look-alikes. Several spellings may lead to one provider: "builtin-ai", "LocalLlama" and
// "LOCAL-LLAMA" give the same value. The hyphen counts, so "Custom-OpenAI" is accepted and
// "custom_openai" is not.
TEST(LLMProviderNames, ParseAfterFullLowerCasingAndNothingElse) {
    const std::pair<const char*, LLMProvider> accepted[] = {
        {"OPENAI", LLMProvider::OpenAI},
        {"Claude", LLMProvider::Claude},
        {"groq", LLMProvider::Groq},
        {"OLLAMA", LLMProvider::Ollama},
        {"OpenRouter", LLMProvider::OpenRouter},
        {"builtin-ai", LLMProvider::BuiltInAI},
        {"LocalLlama", LLMProvider::BuiltInAI},
        {"LOCAL-LLAMA", LLMProvider::BuiltInAI},
        {"Custom-OpenAI", LLMProvider::CustomOpenAI},
    };
    for (const auto& [text, provider] : accepted) {
        auto p = from_str(text);
        ASSERT_TRUE(p) << text;
        EXPECT_EQ(*p, provider) << text;
    }
    // A leading blank is kept in the message; "İ" lower-cases to "i" plus a combining dot.
    for (const char* text : {" openai", "openai ", "custom_openai", "OPENAİ", "ＯＰＥＮＡＩ", ""}) {
        // The error repeats the input exactly as received, so for the empty string the message
        // ends right after the colon and blank.
        auto p = from_str(text);
        ASSERT_FALSE(p) << text;
        EXPECT_EQ(p.error(), std::string("Unsupported LLM provider: ") + text);
    }
    // Display names are separate from the parsed spellings: "Built-in AI" is shown, but
    // "builtin-ai" is what the parser takes.
    EXPECT_STREQ(provider_name(LLMProvider::BuiltInAI), "Built-in AI");
    EXPECT_STREQ(provider_name(LLMProvider::CustomOpenAI), "Custom OpenAI");
    EXPECT_STREQ(provider_name(LLMProvider::OpenRouter), "OpenRouter");
}

TEST(ChatBodies, AreWrittenWithSortedKeysAndWidenedFloats) {
    EXPECT_EQ(build_openai_compat_chat_body(LLMProvider::CustomOpenAI, "m", "S", "U", std::nullopt, 0.7f,
                                            std::nullopt)
                  .dump(),
              R"({"messages":[{"content":"S","role":"system"},{"content":"U","role":"user"}],"model":"m",)"
              R"("temperature":0.699999988079071})");
    EXPECT_EQ(
        build_openai_compat_chat_body(LLMProvider::CustomOpenAI, "m", "S", "U", 2000u, 0.2f, 0.9f).dump(),
        R"({"max_tokens":2000,"messages":[{"content":"S","role":"system"},{"content":"U","role":"user"}],)"
        R"("model":"m","temperature":0.20000000298023224,"top_p":0.8999999761581421})");
    // An absent limit leaves its key out, while a limit that is present but not finite keeps the
    // key with the value null, because JSON has no NaN or infinity. Here max_tokens is missing
    // from the body, and temperature and top_p are both null.
    EXPECT_EQ(build_openai_compat_chat_body(LLMProvider::CustomOpenAI, "m", "S", "U", std::nullopt,
                                            std::numeric_limits<float>::quiet_NaN(), INFINITY)
                  .dump(),
              R"({"messages":[{"content":"S","role":"system"},{"content":"U","role":"user"}],"model":"m",)"
              R"("temperature":null,"top_p":null})");
    // Ollama's additions are fixed; the caller's limits count only for the custom endpoint.
    const std::string ollama =
        R"({"max_tokens":1024,"messages":[{"content":"S","role":"system"},{"content":"U","role":"user"}],)"
        R"("model":"m","reasoning_effort":"none"})";
    EXPECT_EQ(build_openai_compat_chat_body(LLMProvider::Ollama, "m", "S", "U", 9u, 1.5f, 0.5f).dump(),
              ollama);
    // The same body must come out with no limits passed at all, which shows that the 1024 is not
    // derived from the 9 given above.
    EXPECT_EQ(build_openai_compat_chat_body(LLMProvider::Ollama, "m", "S", "U", {}, {}, {}).dump(), ollama);
    const std::string bare =
        R"({"messages":[{"content":"S","role":"system"},{"content":"U","role":"user"}],"model":"m"})";
    // These three providers get only the messages and the model, even though limits are passed in.
    // The custom endpoint without limits must produce the same bare body.
    for (auto p : {LLMProvider::OpenAI, LLMProvider::Groq, LLMProvider::OpenRouter})
        EXPECT_EQ(build_openai_compat_chat_body(p, "m", "S", "U", 9u, 0.5f, 0.5f).dump(), bare);
    EXPECT_EQ(build_openai_compat_chat_body(LLMProvider::CustomOpenAI, "m", "S", "U", {}, {}, {}).dump(),
              bare);
    // The Claude body differs in shape: the system prompt is a top-level field instead of a
    // message, and max_tokens is a constant 8192. The line feed and quotes in the prompt check
    // that the text is escaped.
    EXPECT_EQ(
        build_claude_body("c", "S\n\"x\"", "U").dump(),
        R"({"max_tokens":8192,"messages":[{"content":"U","role":"user"}],"model":"c","system":"S\n\"x\""})");
}

// Follows stored settings through to the request body. The JSON nulls for maxTokens and topP must
// become absent values, otherwise the keys would show up in the body. The stored 0.7 passes
// through a float on the way, so it leaves as 0.699999988079071.
TEST(ChatBodies, UseTheStoredCustomEndpointSettings) {
    auto stored = json::parse_strict(
        R"({"endpoint":"http://h/v1","apiKey":null,"model":"m","maxTokens":null,"temperature":0.7,"topP":null})");
    ASSERT_TRUE(stored);
    auto config = database::repositories::setting::custom_openai_config_from_json(*stored);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(build_openai_compat_chat_body(LLMProvider::CustomOpenAI, config->model, "S", "U",
                                            config->maxTokens, config->temperature, config->topP)
                  .dump(),
              R"({"messages":[{"content":"S","role":"system"},{"content":"U","role":"user"}],"model":"m",)"
              R"("temperature":0.699999988079071})");
}

// One reply body with its expected outcome. The text pointer selects the branch: when it is set
// the completion must succeed, and the error field is not looked at; when it is null the
// completion must fail, and the reasoning flag is not looked at.
struct ReplyCase {
    const char* body;
    const char* text;  // nullptr: an error
    bool reasoning;
    const char* error;  // for an error: the completion rule's text, or nullptr for unreadable
};

// Runs one row through the parser of the chosen reply format and then its completion rule. The
// ASSERT macros return only from this helper, so after a failed row the calling loop still goes on
// to the next; the body is streamed into each message to tell the rows apart.
void check(const ReplyCase& c, bool claude) {
    // Both formats are reduced to one result type. A parse failure becomes the fixed word
    // "unreadable", so a row whose error is null passes only if the parser itself refused the
    // body, not if the completion rule did.
    auto completion = [&]() -> expected<Completion, std::string> {
        if (claude) {
            auto r = ClaudeChatResponse::parse(c.body);
            if (!r) return unexpected(std::string("unreadable"));
            return r->completion();
        }
        auto r = ChatResponse::parse(c.body);
        if (!r) return unexpected(std::string("unreadable"));
        return r->completion();
    }();
    if (c.text) {
        ASSERT_TRUE(completion) << c.body << ": " << completion.error();
        EXPECT_EQ(completion->text, c.text) << c.body;
        EXPECT_EQ(completion->reasoning_seen, c.reasoning) << c.body;
    } else {
        ASSERT_FALSE(completion) << c.body;
        EXPECT_EQ(completion.error(), c.error ? c.error : "unreadable") << c.body;
    }
}

// A missing, null or "stop" finish_reason lets the reply through, and the comparison is
// case-sensitive: "STOP" counts as incomplete. A truncated first choice is not rescued by a
// finished second one. Null content is a success with empty text, while an empty choices array is
// readable but has no content. Reasoning made only of blanks does not set the flag. A repeated key
// or a missing message makes the body unreadable.
TEST(ChatReplies, TheFirstChoiceDecides) {
    const ReplyCase cases[] = {
        {R"({"choices":[{"message":{"content":"  word \n"},"finish_reason":null}]})", "word", false, nullptr},
        {R"({"choices":[{"message":{"content":null}}]})", "", false, nullptr},
        {R"({"choices":[{"message":{"content":"a","reasoning":"  \n"}}],"usage":{}})", "a", false, nullptr},
        {R"({"choices":[{"message":{"content":"a","reasoning_content":" x"},"finish_reason":"stop"}]})", "a",
         true, nullptr},
        {R"({"choices":[{"message":{"content":"a"},"finish_reason":"length"},)"
         R"({"message":{"content":"b"},"finish_reason":"stop"}]})",
         nullptr, false, INCOMPLETE_REPLY},
        {R"({"choices":[{"message":{"content":"a"},"finish_reason":"STOP"}]})", nullptr, false,
         INCOMPLETE_REPLY},
        {R"({"choices":[]})", nullptr, false, NO_CONTENT},
        {R"({"choices":[{"message":{"content":[{"type":"text","text":"a"}]}}]})", nullptr, false, nullptr},
        {R"({"choices":[{"finish_reason":"stop"}]})", nullptr, false, nullptr},
        {R"({"choices":[{"message":{"content":"a","content":"b"}}]})", nullptr, false, nullptr},
        {R"({"object":"chat.completion"})", nullptr, false, nullptr},
        {"<html>502 Bad Gateway</html>", nullptr, false, nullptr},
    };
    for (const auto& c : cases) check(c, false);
}

// The first block of type text is final: if it lacks its text, the reply fails even though a later
// block has some. Thinking blocks set the reasoning flag wherever they stand, before or after the
// text. "end_turn", "stop_sequence" and no stop_reason are accepted, and "max_tokens" means
// incomplete. A block without a type is unreadable, but an unknown use such as "tool_use" is
// merely skipped.
TEST(ChatReplies, AnthropicTakesTheFirstTextBlock) {
    const ReplyCase cases[] = {
        {R"({"content":[{"type":"thinking","thinking":"hmm"},{"type":"text","text":"  hi \n"}]})", "hi", true,
         nullptr},
        {R"({"content":[{"type":"text","text":"a"},{"type":"redacted_thinking","data":"x"}],"stop_reason":"end_turn"})",
         "a", true, nullptr},
        {R"({"content":[{"type":"text","text":"a"}],"stop_reason":"stop_sequence"})", "a", false, nullptr},
        {R"({"content":[{"type":"text","text":"a"}],"stop_reason":"max_tokens"})", nullptr, false,
         INCOMPLETE_REPLY},
        {R"({"content":[{"type":"text"},{"type":"text","text":"later"}]})", nullptr, false, NO_TEXT_CONTENT},
        {R"({"content":[{"type":"tool_use","id":"t"}]})", nullptr, false, NO_TEXT_CONTENT},
        {R"({"content":[{"text":"a"}]})", nullptr, false, nullptr},
        {R"({"content":"a"})", nullptr, false, nullptr},
    };
    for (const auto& c : cases) check(c, true);
}

}  // namespace
}  // namespace qv::summary
