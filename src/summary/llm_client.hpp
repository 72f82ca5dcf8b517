#pragma once
// The one-call LLM client: a system and a user prompt go to the chosen provider and the completion
// comes back, or one fixed English sentence that never repeats the reply, a header or the key.
//
//   summary::LlmClient llm;  // the providers' own hosts
//   auto r = llm.generate_summary(*client, {.provider = LLMProvider::OpenAI, .model = "gpt-4o",
//                                           .api_key = key, .system_prompt = s, .user_prompt = u,
//                                           .cancel = token});
//
// One call: a fired token ends it first; the prompt budget (one token per byte) is checked before
// anything is prepared; the Ollama and custom endpoints pass `canonical_ai_endpoint`; every wait
// (the reply head, the body, the one Ollama compatibility retry) is bounded by the request limit
// and raced with the token. At most two requests are sent; a 3xx is never followed.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "rt/cancellation_token.hpp"
#include "summary/chat_wire.hpp"
#include "summary/llm_provider.hpp"
#include "util/expected.hpp"
#include "util/http_client.hpp"

namespace qv::summary {

inline constexpr const char* LLM_CLIENT_LOG_TARGET = "app_lib::summary::llm_client";

inline constexpr const char* SUMMARY_CANCELLED = "Summary generation was cancelled";
inline constexpr const char* BUILTIN_AI_NEEDS_APP_DATA_DIR =
    "app_data_dir is required for BuiltInAI provider";
inline constexpr const char* CUSTOM_ENDPOINT_MISSING = "Custom OpenAI endpoint not configured";
inline constexpr const char* INVALID_API_KEY_FORMAT = "Invalid API key format";
inline constexpr const char* INVALID_AUTHORIZATION = "Invalid authorization header";
inline constexpr const char* CONNECT_FAILED =
    "Failed to connect to the configured AI endpoint. Check its availability and TLS configuration.";
inline constexpr const char* RETRY_CONNECT_FAILED =
    "Failed to connect to the configured AI endpoint during the compatibility retry.";
inline constexpr const char* REDIRECT_REFUSED =
    "The AI endpoint returned a redirect. No redirected request was sent. Configure the final endpoint "
    "directly.";
inline constexpr const char* UNEXPECTED_FORMAT =
    "AI response did not match the expected format; content omitted for privacy.";

inline constexpr std::uint64_t CONTEXT_LIMIT = 32768;
inline constexpr std::uint64_t BUILTIN_UNKNOWN_CONTEXT_LIMIT = 2048;
inline constexpr std::uint64_t PROMPT_OVERHEAD = 256;

// Where the cloud providers and the default local Ollama server answer. Tests point these at fakes.
struct ProviderHosts {
    std::string openai = "https://api.openai.com";
    std::string anthropic = "https://api.anthropic.com";
    std::string groq = "https://api.groq.com";
    std::string openrouter = "https://openrouter.ai";
    std::string default_ollama = "http://localhost:11434";
};

struct SummaryRequest {
    LLMProvider provider = LLMProvider::OpenAI;
    std::string model;
    std::string api_key;  // may be empty; never logged
    std::string system_prompt;
    std::string user_prompt;
    std::optional<std::string> ollama_endpoint;
    std::optional<std::string> custom_endpoint;
    std::optional<std::uint32_t> max_tokens;  // the custom endpoint's settings
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<std::filesystem::path> app_data_dir;
    std::optional<rt::CancellationToken> cancel;
};

class LlmClient {
public:
    // `request_timeout` bounds each request, reply body included.
    explicit LlmClient(ProviderHosts hosts = {},
                       std::chrono::milliseconds request_timeout = std::chrono::seconds(300));

    expected<Completion, std::string> generate_summary(http::Client& client,
                                                       const SummaryRequest& request) const;

private:
    ProviderHosts hosts_;
    std::chrono::milliseconds request_timeout_;
};

// The call on the providers' own hosts with the 300-second request limit.
expected<Completion, std::string> generate_summary(http::Client& client, const SummaryRequest& request);

// The budget check: "This summary stage exceeds ..." with the estimate and the limit, or nothing.
std::optional<std::string> check_prompt_budget(const SummaryRequest& request);

// Whether a reply is Ollama's refusal of the reasoning_effort field.
bool ollama_rejects_reasoning_effort(long status, std::string_view body);

// Runs `op(stop)` on this thread for `transfer`, with `stop` wired to the token (a fired token
// wakes the transfer at once). SUMMARY_CANCELLED when the token fired first or at the same moment.
template <class F>
auto await_or_cancel(http::Transfer& transfer, const std::optional<rt::CancellationToken>& token, F&& op)
    -> expected<std::invoke_result_t<F, const http::StopFn&>, std::string> {
    if (!token) return op(http::StopFn{});
    rt::CancelRegistration wake = token->on_cancel([&transfer] { transfer.wake(); });
    const rt::CancellationToken t = *token;
    auto result = op(http::StopFn([t] { return t.is_cancelled(); }));
    if (t.is_cancelled()) return unexpected(std::string(SUMMARY_CANCELLED));
    return result;
}

}  // namespace qv::summary
