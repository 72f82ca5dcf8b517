#pragma once
// The chat wire formats: the OpenAI-style chat-completion body and reply (OpenAI, Groq, Ollama,
// OpenRouter, the custom endpoint) and the Anthropic message body and reply (Claude), with the
// rules that turn a reply into the completion text.
//
// Bodies are `SortedJson` values, so they are written with keys in byte order. 32-bit sampling
// values travel widened to 64 bits (0.7f is written 0.699999988079071); a value that is not
// finite is written as null. Replies are read strictly: unknown keys are ignored, null in an
// optional key reads as absent, and a missing required key, a value of another JSON type or a
// repeated key makes the reply unreadable. No error text carries any part of a reply.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "summary/llm_provider.hpp"
#include "util/expected.hpp"

namespace qv::summary {

using SortedJson = nlohmann::json;

inline constexpr const char* NO_CONTENT = "No content in LLM response";
inline constexpr const char* NO_TEXT_CONTENT = "No text content in LLM response";
inline constexpr const char* INCOMPLETE_REPLY =
    "The AI response was incomplete or interrupted. The incomplete response was not saved. Reduce the "
    "input or increase the output limit, then retry.";

inline constexpr std::uint32_t OLLAMA_MAX_TOKENS = 1024;
inline constexpr std::uint32_t CLAUDE_MAX_TOKENS = 8192;

struct ChatMessage {
    std::string role;  // "system" or "user"
    std::string content;
};

struct ChatRequest {
    std::string model;
    std::vector<ChatMessage> messages;
    std::optional<std::uint32_t> max_tokens;
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<std::string> reasoning_effort;
};

struct ClaudeRequest {
    std::string model;
    std::uint32_t max_tokens = CLAUDE_MAX_TOKENS;
    std::string system;
    std::vector<ChatMessage> messages;
};

SortedJson to_json(const ChatRequest& request);
SortedJson to_json(const ClaudeRequest& request);

// The OpenAI-style body. The limits are used only for CustomOpenAI; Ollama always gets
// max_tokens 1024 and reasoning_effort "none".
SortedJson build_openai_compat_chat_body(LLMProvider provider, const std::string& model,
                                         const std::string& system_prompt, const std::string& user_prompt,
                                         std::optional<std::uint32_t> max_tokens,
                                         std::optional<float> temperature, std::optional<float> top_p);

// The Anthropic body: max_tokens 8192, the system prompt in "system", one user message.
SortedJson build_claude_body(const std::string& model, const std::string& system_prompt,
                             const std::string& user_prompt);

struct Completion {
    std::string text;
    bool reasoning_seen = false;
};

struct MessageContent {
    std::optional<std::string> content;
    std::optional<std::string> reasoning;
    std::optional<std::string> reasoning_content;
};

struct Choice {
    MessageContent message;
    std::optional<std::string> finish_reason;
};

struct ChatResponse {
    std::vector<Choice> choices;

    // Reads a reply body; the error names only what was wrong, never the content.
    static expected<ChatResponse, std::string> parse(std::string_view body);
    // The first choice's trimmed content, or NO_CONTENT / INCOMPLETE_REPLY.
    expected<Completion, std::string> completion() const;
};

struct ClaudeChatContent {
    std::string type;
    std::optional<std::string> text;
};

struct ClaudeChatResponse {
    std::vector<ClaudeChatContent> content;
    std::optional<std::string> stop_reason;

    static expected<ClaudeChatResponse, std::string> parse(std::string_view body);
    // The first "text" block's trimmed text, or NO_TEXT_CONTENT / INCOMPLETE_REPLY.
    expected<Completion, std::string> completion() const;
};

}  // namespace qv::summary
