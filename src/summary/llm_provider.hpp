#pragma once
// The summary providers: the summary layer's side of the provider table (util/llm_providers.hpp),
// each row's LLMProvider and, for a provider of a fixed host, where its chat requests go.
//
//   from_str("OLLAMA")      -> LLMProvider::Ollama (full Unicode lower-casing, nothing trimmed)
//   from_str(" openai")     -> "Unsupported LLM provider:  openai" (the input as given)
//   provider_name(Claude)   -> "Claude" (for log lines)
#include <string>
#include <string_view>

#include "util/expected.hpp"
#include "util/llm_providers.hpp"

namespace qv::summary {

enum class LLMProvider { OpenAI, Claude, Groq, Ollama, OpenRouter, BuiltInAI, CustomOpenAI };

struct ProviderHosts;

// A provider's row: its entry of the shared table and its client's request target.
struct ProviderClient {
    LLMProvider kind;
    std::string_view id;
    // FixedHost only: the host among ProviderHosts and the chat path on it.
    std::string ProviderHosts::*host = nullptr;
    std::string_view chat_path;
};

expected<LLMProvider, std::string> from_str(std::string_view text);
const char* provider_name(LLMProvider provider);
// The shared table's entry of a provider (its key slot and endpoint policy).
const llm_providers::Provider& provider_info(LLMProvider provider);
const ProviderClient& provider_client(LLMProvider provider);

}  // namespace qv::summary
