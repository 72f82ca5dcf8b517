#pragma once
// The summary providers and their names: the one place that knows a provider by its text.
//
//   from_str("OLLAMA")      -> LLMProvider::Ollama (full Unicode lower-casing, nothing trimmed)
//   from_str(" openai")     -> "Unsupported LLM provider:  openai" (the input as given)
//   provider_name(Claude)   -> "Claude" (for log lines)
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace qv::summary {

enum class LLMProvider { OpenAI, Claude, Groq, Ollama, OpenRouter, BuiltInAI, CustomOpenAI };

expected<LLMProvider, std::string> from_str(std::string_view text);
const char* provider_name(LLMProvider provider);

}  // namespace qv::summary
