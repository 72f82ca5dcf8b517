/*
 * Sends one system and user prompt pair to a model and turns the outcome into a completion or an
 * error text. The built-in provider goes to the local engine; for the others the code derives a
 * URL, headers and a JSON body, then waits for the reply head and the body in turn. Both waits run
 * through await_or_cancel, so their results are nested: the outer error is a cancellation, the
 * inner one a transfer failure. Reply text serves to recognise Ollama's refusal and to parse the
 * completion, and is not copied into error messages.
 */
#include "summary/llm_client.hpp"

#include <fmt/format.h>

#include <limits>

#include "summary/http_policy.hpp"
#include "summary/summary_engine/client.hpp"
#include "summary/summary_engine/models.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace qv::summary {

namespace {

using Kind = http::TransferError::Kind;

// Sticks at the maximum where a plain sum would wrap; max - b cannot underflow, so the test is
// exact. A wrapped sum would come out small and let an oversized prompt through the budget check.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

// Tokens the budget sets aside for the reply. The request's max_tokens counts only for the custom
// endpoint; for the other providers it leaves the estimate unchanged.
std::uint64_t output_allowance(const SummaryRequest& r) {
    switch (r.provider) {
        case LLMProvider::Claude:
            return CLAUDE_MAX_TOKENS;
        case LLMProvider::Ollama:
            return OLLAMA_MAX_TOKENS;
        case LLMProvider::CustomOpenAI:
            return r.max_tokens.value_or(4096);
        default:
            return 4096;
    }
}

// The built-in model's own context size (2048 for a name the catalogue does not know).
std::uint64_t context_limit(const SummaryRequest& r) {
    if (r.provider != LLMProvider::BuiltInAI) return CONTEXT_LIMIT;
    auto model = summary_engine::get_model_by_name(r.model);
    return model ? model->context_size : BUILTIN_UNKNOWN_CONTEXT_LIMIT;
}

std::string http_status_text(long status) {
    return fmt::format(
        "AI endpoint returned HTTP {}. Check provider configuration and availability; response content is "
        "omitted for privacy.",
        status);
}

// Expects a status outside 200 to 299: 302 gives REDIRECT_REFUSED, 401 the text with the number.
std::string status_failure(long status) {
    return status >= 300 && status <= 399 ? std::string(REDIRECT_REFUSED) : http_status_text(status);
}

// What a request that got no reply head ends with; the retry has texts of its own.
std::string send_failure(const http::TransferError& e, std::int64_t seconds, bool retry) {
    if (e.kind == Kind::Cancelled) return SUMMARY_CANCELLED;
    if (e.kind == Kind::Timeout)
        return retry ? fmt::format("LLM retry request timed out after {} seconds", seconds)
                     : fmt::format("LLM request timed out after {} seconds", seconds);
    return retry ? RETRY_CONNECT_FAILED : CONNECT_FAILED;
}

bool success(long status) { return status >= 200 && status <= 299; }

struct Target {
    std::string url;
    http::Headers headers;
};

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Returns a pointer into `object`, valid only while that value lives unchanged. Anything but an
// object gives null, so callers need no type check first.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

// For OpenAI, 32768 - 256 - 4096 leaves 28416 bytes for both prompts together: that many makes the
// estimate exactly 32768 and passes, one more is refused.
std::optional<std::string> check_prompt_budget(const SummaryRequest& r) {
    std::uint64_t estimate = saturating_add(r.system_prompt.size(), r.user_prompt.size());
    estimate = saturating_add(estimate, PROMPT_OVERHEAD);
    estimate = saturating_add(estimate, output_allowance(r));
    const std::uint64_t limit = context_limit(r);
    if (estimate <= limit) return std::nullopt;
    return fmt::format(
        "This summary stage exceeds the app's safe input budget ({} estimated tokens including output "
        "allowance; limit {}). Retry with another summary model or less background context. The full saved "
        "transcript was kept; no input was truncated.",
        estimate, limit);
}

// Decides whether the one retry is sent. Another status, or a body that is not valid JSON, does
// not count as this refusal.
bool ollama_rejects_reasoning_effort(long status, std::string_view body) {
    if (status != 400 && status != 422) return false;
    auto parsed = json::parse_strict(body);
    if (!parsed) return false;
    const Json& v = *parsed;
    auto names_field = [](const Json* j) {
        return j && j->is_string() && lower_ascii(j->get<std::string>()) == "reasoning_effort";
    };
    const Json* error = member(v, "error");
    // A structured reply names the field in param or field, at the top level or inside error; the
    // whole value must match, ignoring ASCII case.
    if (names_field(member(v, "param")) || names_field(member(v, "field"))) return true;
    if (error && (names_field(member(*error, "param")) || names_field(member(*error, "field")))) return true;
    // Free text can be the body itself, error, or a message at either level. Absent places are
    // null and skipped.
    for (const Json* candidate :
         {&v, error, member(v, "message"), error ? member(*error, "message") : nullptr}) {
        if (!candidate || !candidate->is_string()) continue;
        const std::string text = lower_ascii(candidate->get<std::string>());
        auto has = [&](const char* s) { return text.find(s) != std::string::npos; };
        if (has("reasoning_effort")) return true;
        // Catches a refusal that does not name the field: "think value none is not supported"
        // holds all the parts, while "model not supported" does not.
        if (has("think value") && has("none") && (has("not supported") || has("invalid"))) return true;
    }
    return false;
}

LlmClient::LlmClient(ProviderHosts hosts, std::chrono::milliseconds request_timeout)
    : hosts_(std::move(hosts)), request_timeout_(request_timeout) {}

expected<Completion, std::string> LlmClient::generate_summary(http::Client& client,
                                                              const SummaryRequest& r) const {
    const auto& token = r.cancel;
    if (token && token->is_cancelled()) return unexpected(std::string(SUMMARY_CANCELLED));
    if (auto over = check_prompt_budget(r)) return unexpected(std::move(*over));
    // The built-in model needs no URL, headers or transfer, so it leaves here and the steps below
    // serve only the HTTP providers.
    if (r.provider == LLMProvider::BuiltInAI) {
        if (!r.app_data_dir) return unexpected(std::string(BUILTIN_AI_NEEDS_APP_DATA_DIR));
        auto text = summary_engine::generate_with_builtin_opts(
            std::nullopt, std::nullopt, *r.app_data_dir, r.model, r.system_prompt, r.user_prompt, r.cancel);
        if (!text) return unexpected(std::move(text.error().message));
        return Completion{std::move(*text), false};
    }

    // Endpoint and headers.
    Target target;
    auto canonical = [](const std::string& endpoint) { return canonical_ai_endpoint(endpoint); };
    using llm_providers::EndpointPolicy;
    switch (provider_info(r.provider).endpoint) {
        case EndpointPolicy::FixedHost: {
            const ProviderClient& client = provider_client(r.provider);
            target.url = hosts_.*client.host + std::string(client.chat_path);
            break;
        }
        case EndpointPolicy::SavedEndpoint: {
            // The default host passes the same check as a saved one. value_or replaces only an
            // absent endpoint; an empty string is passed on as it is.
            auto base = canonical(r.ollama_endpoint.value_or(hosts_.default_ollama));
            if (!base) return unexpected(base.error());
            target.url = *base + "/v1/chat/completions";
            break;
        }
        case EndpointPolicy::CustomRecord: {
            if (!r.custom_endpoint) return unexpected(std::string(CUSTOM_ENDPOINT_MISSING));
            auto base = canonical(*r.custom_endpoint);
            if (!base) return unexpected(base.error());
            // The saved address must already hold any version path: a base ending in /v1/ loses
            // its slash and ends in /v1/chat/completions. Left in place, the slash would be
            // doubled.
            std::string url = std::move(*base);
            while (!url.empty() && url.back() == '/') url.pop_back();
            target.url = url + "/chat/completions";
            break;
        }
        case EndpointPolicy::Local:
            break;
    }
    if (r.provider == LLMProvider::Claude) {
        if (!http::valid_header_value(r.api_key)) return unexpected(std::string(INVALID_API_KEY_FORMAT));
        target.headers = {{"x-api-key", r.api_key}, {"anthropic-version", "2023-06-01"}};
    } else {
        std::string bearer = "Bearer " + r.api_key;
        if (!http::valid_header_value(bearer)) return unexpected(std::string(INVALID_AUTHORIZATION));
        target.headers = {{"Authorization", std::move(bearer)}};
    }
    target.headers.emplace_back("Content-Type", "application/json");

    // Kept as JSON rather than text because the Ollama retry removes one field and serialises it
    // again.
    SortedJson body = r.provider == LLMProvider::Claude
                          ? build_claude_body(r.model, r.system_prompt, r.user_prompt)
                          : build_openai_compat_chat_body(r.provider, r.model, r.system_prompt, r.user_prompt,
                                                          r.max_tokens, r.temperature, r.top_p);
    const char* name = provider_name(r.provider);
    log::info(LLM_CLIENT_LOG_TARGET, "🐞 LLM Request to {}: model={}", name, r.model);

    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(request_timeout_).count();
    // Copies the target into a new request each time, so the retry repeats the URL and headers and
    // differs only in its body.
    auto send = [&](const SortedJson& b) {
        http::Request request;
        request.method = "POST";
        request.url = target.url;
        request.headers = target.headers;
        // With the replace handler, invalid UTF-8 in a prompt becomes U+FFFD; the default handler
        // would throw.
        request.body = b.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
        request.timeout = request_timeout_;
        return std::make_unique<http::Transfer>(client, std::move(request));
    };
    auto wait_head = [&](http::Transfer& t) {
        return await_or_cancel(t, token, [&](const http::StopFn& stop) { return t.wait_head(stop); });
    };
    auto read_body = [&](http::Transfer& t) {
        return await_or_cancel(t, token, [&](const http::StopFn& stop) { return t.read_body(stop); });
    };

    auto transfer = send(body);
    auto head = wait_head(*transfer);
    if (!head) return unexpected(head.error());
    if (!*head) return unexpected(send_failure(head->error(), seconds, false));
    if (!success((*head)->status)) {
        const long status = (*head)->status;
        // A body that cannot be read counts as empty.
        auto text = read_body(*transfer);
        // Only a fired token ends the call here; a transfer error must not hide the status.
        if (!text) return unexpected(text.error());
        const std::string reply = *text ? std::move(**text) : std::string();
        if (r.provider != LLMProvider::Ollama || !ollama_rejects_reasoning_effort(status, reply))
            return unexpected(status_failure(status));

        log::warn(LLM_CLIENT_LOG_TARGET, "Ollama rejected reasoning_effort; retrying once without it");
        body.erase("reasoning_effort");
        // Destroys the first transfer before the second starts. Assigning directly would build the
        // new one while the old still existed on the same client.
        transfer.reset();
        transfer = send(body);
        auto retry = wait_head(*transfer);
        if (!retry) return unexpected(retry.error());
        if (!*retry) return unexpected(send_failure(retry->error(), seconds, true));
        if (!success((*retry)->status)) {
            const long again = (*retry)->status;
            // The text is dropped, but the wait lets a token fired meanwhile end the call as a
            // cancellation instead of a status failure.
            auto dropped = read_body(*transfer);
            if (!dropped) return unexpected(dropped.error());
            return unexpected(status_failure(again));
        }
    }

    auto reply = read_body(*transfer);
    if (!reply) return unexpected(reply.error());
    // A timeout or broken connection during the body is reported as an unexpected format; only a
    // cancellation keeps its own text.
    if (!*reply) {
        if ((*reply).error().kind == Kind::Cancelled) return unexpected(std::string(SUMMARY_CANCELLED));
        return unexpected(std::string(UNEXPECTED_FORMAT));
    }
    // This empty error does not reach the caller: each branch below assigns a completion or
    // returns.
    expected<Completion, std::string> result = unexpected(std::string());
    if (r.provider == LLMProvider::Claude) {
        auto parsed = ClaudeChatResponse::parse(**reply);
        if (!parsed) return unexpected(std::string(UNEXPECTED_FORMAT));
        result = parsed->completion();
    } else {
        auto parsed = ChatResponse::parse(**reply);
        if (!parsed) return unexpected(std::string(UNEXPECTED_FORMAT));
        result = parsed->completion();
    }
    log::info(LLM_CLIENT_LOG_TARGET, "🐞 LLM Response received from {}", name);
    return result;
}

// The shared client is built on the first call and reused by later ones, also from other threads;
// the method it runs is const.
expected<Completion, std::string> generate_summary(http::Client& client, const SummaryRequest& request) {
    static const LlmClient defaults;
    return defaults.generate_summary(client, request);
}

}  // namespace qv::summary
