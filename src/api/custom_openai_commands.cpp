/*
 * Reads, saves and tests the settings of a chat endpoint that speaks the OpenAI format. The read
 * hands out the stored key as a mask; when that mask comes back, the save and the registered test
 * command put the stored key in its place, provided the endpoint still has the origin the key was
 * stored with. The test sends one small request and turns its outcome into a fixed text or an HTTP
 * status, leaving network details and the answer's content out. The registration at the end ties
 * these functions to command names and supplies the shared state and secret store.
 */
#include "api/custom_openai_commands.hpp"

#include <mutex>

#include "api/bounded_body.hpp"
#include "database/repositories/setting.hpp"
#include "shell/commands.hpp"
#include "summary/http_policy.hpp"
#include "util/key_mask.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace qv::api {
namespace {

constexpr const char* TARGET = "app_lib::api::api";

using database::repositories::setting::CustomOpenAIConfig;
using database::repositories::setting::SettingsRepository;

// The texts for a failed exchange are constants, so nothing from the endpoint or the network layer
// can slip into them.
constexpr const char* TIMED_OUT = "Connection timed out. Please check the endpoint URL.";
constexpr const char* NO_CONNECTION =
    "Could not connect to endpoint. Please verify the URL is correct and the server is running.";
constexpr const char* SEND_FAILED = "Connection failed. Check the configured endpoint and TLS settings.";
constexpr const char* REDIRECTED =
    "The AI endpoint returned a redirect. No redirected request was sent. Configure the final endpoint "
    "directly.";
constexpr const char* INVALID_JSON =
    "Endpoint is reachable but returned invalid JSON. Response content is omitted for privacy.";
constexpr const char* NOT_COMPATIBLE =
    "Endpoint is reachable but doesn't appear to be OpenAI-compatible. Response is missing 'choices' array "
    "or 'message.content' / 'message.reasoning_content' field.";

// White space alone counts as blank, so an endpoint, model or key made of spaces is treated like
// an empty one.
bool blank(std::string_view text) { return unicode::trim_unicode(text).empty(); }

// A `choices` array whose first element's `message` holds `content` or `reasoning_content`,
// whatever their values.
bool openai_shaped(const Json& answer) {
    if (!answer.is_object()) return false;
    auto choices = answer.find("choices");
    // The checks go from the outside in, each type being confirmed before the value is opened. The
    // test for an empty array must come before `front()`, which is undefined on one.
    if (choices == answer.end() || !choices->is_array() || choices->empty()) return false;
    const Json& first = choices->front();
    if (!first.is_object()) return false;
    // An older completion answer such as {"choices":[{"text":"Hi"}]} fails here, as its first
    // choice has no `message` object.
    auto message = first.find("message");
    if (message == first.end() || !message->is_object()) return false;
    return message->contains("content") || message->contains("reasoning_content");
}

}  // namespace

expected<Json, std::string> api_get_custom_openai_config(state::AppState& state, platform::SecretStore& secrets) {
    log::info(TARGET, "api_get_custom_openai_config called");
    auto config = SettingsRepository::get_custom_openai_config(state.db_manager.pool(), secrets);
    if (!config) {
        const std::string error = config.error().to_string();
        log::error(TARGET, "❌ Failed to get custom OpenAI config: {}", error);
        return unexpected("Failed to get custom OpenAI configuration: " + error);
    }
    // Two layers are unwrapped: the outer one says whether the read worked, the inner one whether
    // a record exists. Having no record is a normal answer, given as JSON null.
    if (!*config) {
        log::info(TARGET, "No custom OpenAI config found");
        return Json(nullptr);
    }
    log::info(TARGET, "Found custom OpenAI configuration");
    (*config)->apiKey = keys::masked((*config)->apiKey);
    return database::repositories::setting::to_json(**config);
}

// All checks of the input come before the lock and before any storage call, so refused input
// changes nothing. The key is then settled in one of three ways: a mask takes the stored key, a
// typed key is used as it is, and a missing or blank one leaves the record without a key.
expected<Json, std::string> api_save_custom_openai_config(state::AppState& state, platform::SecretStore& secrets,
                                                          const std::string& endpoint,
                                                          const std::optional<std::string>& api_key,
                                                          const std::string& model,
                                                          std::optional<std::int32_t> max_tokens,
                                                          std::optional<float> temperature,
                                                          std::optional<float> top_p) {
    log::info(TARGET, "Saving custom OpenAI configuration");
    if (blank(endpoint)) return unexpected(std::string("Endpoint URL is required"));
    if (blank(model)) return unexpected(std::string("Model name is required"));
    // The canonical form, not the typed text, is what gets stored and what the origin check
    // compares.
    auto canonical = summary::canonical_ai_endpoint(endpoint);
    if (!canonical) return unexpected(canonical.error());
    // The range is written as a negated "inside" test so that NaN is refused too: every comparison
    // with NaN is false, and the negation makes that an error. Testing for "below 0 or above 2"
    // would let NaN through.
    if (temperature && !(*temperature >= 0.0f && *temperature <= 2.0f))
        return unexpected(std::string("Temperature must be between 0.0 and 2.0"));
    // Written the same way for NaN; both ends, 0.0 and 1.0, are accepted.
    if (top_p && !(*top_p >= 0.0f && *top_p <= 1.0f))
        return unexpected(std::string("Top P must be between 0.0 and 1.0"));
    // Refusing zero and negative numbers here also protects the later conversion to unsigned,
    // where -1 would become 4294967295.
    if (max_tokens && *max_tokens < 1) return unexpected(std::string("Max tokens must be at least 1"));

    CustomOpenAIConfig config;
    config.endpoint = std::string(unicode::trim_unicode(*canonical));
    // One save at a time: the key kept for the mask is the one stored with the endpoint it replaces.
    static std::mutex saving;
    // Held until the function returns, so it covers both the read of the stored record and the
    // write. Without it, one save could read the old key, a second could store a new endpoint and
    // key, and the first would then write the old key back.
    std::lock_guard lock(saving);
    if (keys::is_mask(api_key)) {
        // The mask the page was given stands for the stored key, which stays while the endpoint keeps
        // its origin; another server needs its own key.
        auto stored = SettingsRepository::get_custom_openai_config(state.db_manager.pool(), secrets);
        // A failed read ends the save; going on would write the record without the key that the
        // mask stood for.
        if (!stored)
            return unexpected("Failed to save custom OpenAI configuration: " + stored.error().to_string());
        // With no stored key behind it, the mask counts as no key and the save goes on; the mask
        // text itself is not stored.
        if (*stored && (*stored)->apiKey && !(*stored)->apiKey->empty()) {
            // A new path on the same server, say /v2 instead of /v1, keeps the origin and so the
            // key; another host is refused before anything is written.
            if (!keys::same_origin((*stored)->endpoint, config.endpoint))
                return unexpected(std::string(keys::KEY_FOR_OTHER_ENDPOINT));
            config.apiKey = (*stored)->apiKey;
        }
    } else if (api_key && !blank(*api_key)) {
        // Trimming serves only to detect a blank key; the key is kept exactly as it was given.
        config.apiKey = *api_key;
    }
    config.model = std::string(unicode::trim_unicode(model));
    if (max_tokens) config.maxTokens = static_cast<std::uint32_t>(*max_tokens);  // at least 1 here
    config.temperature = temperature;
    config.topP = top_p;

    if (auto saved = SettingsRepository::save_custom_openai_config(state.db_manager.pool(), secrets, config);
        !saved) {
        const std::string error = saved.error().to_string();
        log::error(TARGET, "❌ Failed to save custom OpenAI config: {}", error);
        return unexpected("Failed to save custom OpenAI configuration: " + error);
    }
    log::info(TARGET, "Saved custom OpenAI configuration");
    Json result = Json::object();
    result["message"] = "Custom OpenAI configuration saved successfully";
    result["status"] = "success";
    return result;
}

// Works on its arguments alone and stores nothing. The key is sent as received, so a caller that
// may hold a mask must resolve it first, as the registered command does. Failures are judged in
// order: endpoint, client, transfer, HTTP status, JSON, shape of the answer.
expected<Json, std::string> api_test_custom_openai_connection(const std::string& endpoint,
                                                              const std::optional<std::string>& api_key,
                                                              const std::string& model,
                                                              std::chrono::nanoseconds timeout) {
    log::info(TARGET, "Testing custom OpenAI connection with a synthetic request");
    auto canonical = summary::canonical_ai_endpoint(endpoint);
    if (!canonical) return unexpected(canonical.error());
    // Trailing slashes are dropped so that the joined path has a single one: a base ending in
    // "/v1//" gives "/v1/chat/completions".
    std::string url = *canonical;
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += "/chat/completions";

    // Keys in ascending order, written compactly.
    Json message = Json::object();
    message["content"] = "Hi";
    message["role"] = "user";
    Json body = Json::object();
    body["max_tokens"] = 5;
    body["messages"] = Json::array({message});
    body["model"] = model;

    auto client = summary::inference_http_client(timeout);
    if (!client) return unexpected(client.error());

    http::Request request;
    request.method = "POST";
    request.url = url;
    request.headers.emplace_back("Content-Type", "application/json");
    // A missing or blank key sends no Authorization header at all, which suits endpoints that need
    // no key.
    if (api_key && !blank(*api_key)) request.headers.emplace_back("Authorization", "Bearer " + *api_key);
    request.body = body.dump();

    // The transfer is built on the client, which is declared earlier and therefore outlives it;
    // keep that order.
    http::Transfer transfer(**client, std::move(request));
    auto head = transfer.wait_head();
    if (!head) {
        log::error(TARGET, "Custom OpenAI connection test failed; network details omitted");
        const auto& e = head.error();
        // Timeout is tested first, so a failure that is also flagged `no_connection` is reported
        // as a timeout.
        if (e.kind == http::TransferError::Kind::Timeout) return unexpected(std::string(TIMED_OUT));
        if (e.no_connection) return unexpected(std::string(NO_CONNECTION));
        return unexpected(std::string(SEND_FAILED));
    }
    // A failed or oversized read goes on as an empty text, which is then no JSON.
    const std::string text = read_bounded_body(transfer).value_or(std::string());

    // The status is judged after the body was read but before the text is used. An unreadable body
    // with status 404 is thus still reported as HTTP 404, while with status 200 it ends as invalid
    // JSON.
    const long status = head->status;
    if (status < 200 || status > 299) {
        log::warn(TARGET, "Custom OpenAI connection test failed with HTTP {}", status);
        // A 3xx has its own text because the user can cure it by entering the final address; a 401
        // or 500 is reported by its number.
        if (status >= 300 && status <= 399) return unexpected(std::string(REDIRECTED));
        return unexpected(fmt::format(
            "AI endpoint returned HTTP {}. Check provider configuration and availability; response content is "
            "omitted for privacy.",
            status));
    }
    auto read = json::parse_strict(text);
    // A failed parse becomes the discarded value, so the single check below covers it.
    Json answer = read ? std::move(*read) : Json(Json::value_t::discarded);
    if (answer.is_discarded()) {
        log::warn(TARGET, "Endpoint response was not valid JSON; content omitted");
        return unexpected(std::string(INVALID_JSON));
    }
    // Valid JSON is not enough: {"status":"ok"} with HTTP 200 is refused here.
    if (!openai_shaped(answer)) {
        log::warn(TARGET, "Endpoint response did not match the OpenAI response format; content omitted");
        return unexpected(std::string(NOT_COMPATIBLE));
    }
    log::info(TARGET, "✅ Custom OpenAI connection test successful - response validated");
    Json result = Json::object();
    result["http_status"] = status;
    result["message"] = "Connection successful and response validated";
    result["status"] = "success";
    return result;
}

// The lambdas copy the shared pointer to the secret store, which keeps it alive as long as the
// commands exist. The argument descriptors after each lambda stand in the order of its parameters;
// changing one list means changing the other.
void register_custom_openai_commands(shell::CommandTable& t, std::shared_ptr<platform::SecretStore> secrets) {
    using shell::arg;
    using shell::Exec;
    using AppStatePtr = std::shared_ptr<state::AppState>;
    using OptionalText = std::optional<std::string>;
    const auto app_state = [] { return shell::state<state::AppState>("state"); };
    t.add(
        "api_get_custom_openai_config", Exec::Task,
        [secrets](AppStatePtr st) { return api_get_custom_openai_config(*st, *secrets); }, app_state());
    t.add(
        "api_save_custom_openai_config", Exec::Task,
        [secrets](AppStatePtr st, std::string endpoint, OptionalText api_key, std::string model,
                  std::optional<std::int32_t> max_tokens, std::optional<float> temperature,
                  std::optional<float> top_p) {
            return api_save_custom_openai_config(*st, *secrets, endpoint, api_key, model, max_tokens, temperature,
                                                 top_p);
        },
        app_state(), arg<std::string>("endpoint"), arg<OptionalText>("apiKey"), arg<std::string>("model"),
        arg<std::optional<std::int32_t>>("maxTokens"), arg<std::optional<float>>("temperature"),
        arg<std::optional<float>>("topP"));
    // Takes the app handle instead of the state, since the state is needed only to resolve a mask;
    // a test with a typed key runs without it.
    t.add(
        "api_test_custom_openai_connection", Exec::Task,
        [secrets](shell::App& app, std::string endpoint, OptionalText api_key,
                  std::string model) -> expected<Json, std::string> {
            // The mask the page was given stands for the stored key, for the endpoint it was stored
            // with only: a test of another server does not get it.
            if (keys::is_mask(api_key)) {
                // The mask is dropped before the lookup, so if the state, a valid endpoint or a
                // stored key is lacking, the test runs without a key instead of sending the mask
                // as one.
                api_key.reset();
                auto st = app.try_state<state::AppState>();
                auto canonical = summary::canonical_ai_endpoint(endpoint);
                // An invalid endpoint is passed over here, because the test function checks it
                // again and returns the error text.
                if (st && canonical) {
                    auto stored =
                        SettingsRepository::get_custom_openai_config(st->db_manager.pool(), *secrets);
                    if (!stored) return unexpected(stored.error().to_string());
                    if (*stored && (*stored)->apiKey && !(*stored)->apiKey->empty()) {
                        if (!keys::same_origin((*stored)->endpoint, *canonical))
                            return unexpected(std::string(keys::KEY_FOR_OTHER_ENDPOINT));
                        api_key = (*stored)->apiKey;
                    }
                }
            }
            return api_test_custom_openai_connection(endpoint, api_key, model);
        },
        shell::app_handle(), arg<std::string>("endpoint"), arg<OptionalText>("apiKey"),
        arg<std::string>("model"));
}

}  // namespace qv::api
