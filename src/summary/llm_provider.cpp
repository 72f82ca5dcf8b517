/*
 * Maps provider names and LLMProvider values to rows of CLIENTS, and from there to the shared
 * provider table. Text is resolved once by from_str; after that the enum value itself is the row
 * index. rows_match ties the two tables together at compile time, and the lookups depend on it.
 */
#include "summary/llm_provider.hpp"

#include <fmt/format.h>

#include <array>

#include "summary/llm_client.hpp"
#include "util/unicode.hpp"

namespace qv::summary {

namespace {

namespace lp = llm_providers;

// In the order of LLMProvider; every row of the shared table has one here.
constexpr std::array<ProviderClient, 7> CLIENTS = {{
    {LLMProvider::OpenAI, lp::OPENAI, &ProviderHosts::openai, "/v1/chat/completions"},
    {LLMProvider::Claude, lp::CLAUDE, &ProviderHosts::anthropic, "/v1/messages"},
    {LLMProvider::Groq, lp::GROQ, &ProviderHosts::groq, "/openai/v1/chat/completions"},
    {LLMProvider::Ollama, lp::OLLAMA, nullptr, ""},
    {LLMProvider::OpenRouter, lp::OPENROUTER, &ProviderHosts::openrouter, "/api/v1/chat/completions"},
    {LLMProvider::BuiltInAI, lp::BUILTIN_AI, nullptr, ""},
    {LLMProvider::CustomOpenAI, lp::CUSTOM_OPENAI, nullptr, ""},
}};

constexpr bool rows_match() {
    if (CLIENTS.size() != lp::PROVIDERS.size()) return false;
    for (std::size_t i = 0; i < CLIENTS.size(); ++i) {
        const auto* info = lp::find(CLIENTS[i].id);
        // A row's position must equal its enum value because provider_client indexes by it, and
        // its id must be found because provider_info dereferences the result unchecked.
        if (CLIENTS[i].kind != static_cast<LLMProvider>(i) || info == nullptr) return false;
        // A provider of a fixed host has a target; no other has one.
        if ((info->endpoint == lp::EndpointPolicy::FixedHost) != (CLIENTS[i].host != nullptr)) return false;
    }
    return true;
}
static_assert(rows_match(), "one client row per provider of the shared table, in the order of LLMProvider");

}  // namespace

expected<LLMProvider, std::string> from_str(std::string_view text) {
    const std::string lower = unicode::to_lower_unicode(text);
    std::string_view id = lower;
    // Compares with the lowered input, not with `id`, so one alias cannot lead into another.
    for (const auto& [alias, target] : lp::ALIASES)
        if (lower == alias) id = target;
    for (const auto& c : CLIENTS)
        if (c.id == id) return c.kind;
    return unexpected(fmt::format("Unsupported LLM provider: {}", text));
}

const ProviderClient& provider_client(LLMProvider provider) {
    return CLIENTS.at(static_cast<std::size_t>(provider));
}

const llm_providers::Provider& provider_info(LLMProvider provider) {
    return *lp::find(provider_client(provider).id);
}

// Hands out a bare char pointer, so display_name must be null-terminated.
const char* provider_name(LLMProvider provider) { return provider_info(provider).display_name.data(); }

}  // namespace qv::summary
