#pragma once
// The LLM providers a report can be written with: one table of their names, where each keeps its
// API key and where its requests may go. The settings repository reads it for the key slots; the
// summary layer reads it for the names and fills in the clients (summary/llm_provider.hpp maps each
// entry to its LLMProvider and its request target). Adding a provider is a row here, its client in
// src/summary/<name>/ and its row in the summary layer's table.
//
//   find("claude")->key_column  -> "anthropicApiKey" (secret store item "settings.anthropicApiKey")
//   find("Claude")              -> null: ids are exact; summary::from_str lower-cases first
//
// A stored key is only ever sent to the origin it belongs to: a provider with a fixed host sends it
// there alone; the custom endpoint's key belongs to the endpoint it was saved with
// (util/key_mask.hpp same_origin, KEY_FOR_OTHER_ENDPOINT); the built-in AI has no key and no network.
#include <array>
#include <string_view>
#include <utility>

namespace qv::llm_providers {

inline constexpr std::string_view OPENAI = "openai";
inline constexpr std::string_view CLAUDE = "claude";
inline constexpr std::string_view GROQ = "groq";
inline constexpr std::string_view OLLAMA = "ollama";
inline constexpr std::string_view OPENROUTER = "openrouter";
inline constexpr std::string_view BUILTIN_AI = "builtin-ai";
inline constexpr std::string_view CUSTOM_OPENAI = "custom-openai";

// Where a provider's API key is kept.
enum class KeySlot {
    None,            // it needs none
    SettingsColumn,  // the secret store item "settings.<key_column>" (the column once held it)
    CustomRecord,    // with the custom endpoint's record, under its own item
};

// Where a provider's requests go.
enum class EndpointPolicy {
    FixedHost,      // the provider's own service; the key is required
    SavedEndpoint,  // the endpoint saved in the settings, else the local default; no key is sent
    CustomRecord,   // the record's endpoint; the record's key goes there alone
    Local,          // no network
};

struct Provider {
    std::string_view id;            // the settings' provider
    std::string_view display_name;  // log lines
    KeySlot key;
    std::string_view key_column;  // SettingsColumn only
    EndpointPolicy endpoint;
};

inline constexpr std::array<Provider, 7> PROVIDERS = {{
    {OPENAI, "OpenAI", KeySlot::SettingsColumn, "openaiApiKey", EndpointPolicy::FixedHost},
    {CLAUDE, "Claude", KeySlot::SettingsColumn, "anthropicApiKey", EndpointPolicy::FixedHost},
    {GROQ, "Groq", KeySlot::SettingsColumn, "groqApiKey", EndpointPolicy::FixedHost},
    {OLLAMA, "Ollama", KeySlot::SettingsColumn, "ollamaApiKey", EndpointPolicy::SavedEndpoint},
    {OPENROUTER, "OpenRouter", KeySlot::SettingsColumn, "openRouterApiKey", EndpointPolicy::FixedHost},
    {BUILTIN_AI, "Built-in AI", KeySlot::None, "", EndpointPolicy::Local},
    {CUSTOM_OPENAI, "Custom OpenAI", KeySlot::CustomRecord, "", EndpointPolicy::CustomRecord},
}};

// Other spellings of an id that a provider name read from the page may use (lower case).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> ALIASES = {{
    {"localllama", BUILTIN_AI},
    {"local-llama", BUILTIN_AI},
}};

// The provider of exactly this id; null for any other text (an alias included).
constexpr const Provider* find(std::string_view id) {
    for (const auto& p : PROVIDERS)
        if (p.id == id) return &p;
    return nullptr;
}

// The transcription providers that keep an API key, and its column of transcript_settings (the
// secret store item "transcript_settings.<column>"). A provider listed with no column needs none.
struct TranscriptKey {
    std::string_view provider;
    std::string_view column;
};
inline constexpr std::array<TranscriptKey, 6> TRANSCRIPT_KEYS = {{
    {GROQ, "groqApiKey"},
    {OPENAI, "openaiApiKey"},
    {"deepgram", "deepgramApiKey"},
    {"elevenLabs", "elevenLabsApiKey"},
    {"localWhisper", "whisperApiKey"},
    {"parakeet", ""},
}};

constexpr const TranscriptKey* find_transcript_key(std::string_view provider) {
    for (const auto& k : TRANSCRIPT_KEYS)
        if (k.provider == provider) return &k;
    return nullptr;
}

}  // namespace qv::llm_providers
