#include "summary/llm_provider.hpp"

#include <fmt/format.h>

#include <utility>

#include "util/unicode.hpp"

namespace qv::summary {

namespace {

constexpr std::pair<const char*, LLMProvider> ACCEPTED[] = {
    {"openai", LLMProvider::OpenAI},
    {"claude", LLMProvider::Claude},
    {"groq", LLMProvider::Groq},
    {"ollama", LLMProvider::Ollama},
    {"openrouter", LLMProvider::OpenRouter},
    {"builtin-ai", LLMProvider::BuiltInAI},
    {"localllama", LLMProvider::BuiltInAI},
    {"local-llama", LLMProvider::BuiltInAI},
    {"custom-openai", LLMProvider::CustomOpenAI},
};

}  // namespace

expected<LLMProvider, std::string> from_str(std::string_view text) {
    const std::string lower = unicode::to_lower_unicode(text);
    for (const auto& [name, provider] : ACCEPTED)
        if (lower == name) return provider;
    return unexpected(fmt::format("Unsupported LLM provider: {}", text));
}

const char* provider_name(LLMProvider provider) {
    switch (provider) {
        case LLMProvider::OpenAI:
            return "OpenAI";
        case LLMProvider::Claude:
            return "Claude";
        case LLMProvider::Groq:
            return "Groq";
        case LLMProvider::Ollama:
            return "Ollama";
        case LLMProvider::OpenRouter:
            return "OpenRouter";
        case LLMProvider::BuiltInAI:
            return "Built-in AI";
        case LLMProvider::CustomOpenAI:
            return "Custom OpenAI";
    }
    return "";
}

}  // namespace qv::summary
