#pragma once
// The custom OpenAI-compatible endpoint's settings: read, checked save, and a one-request
// connection test against the values the user typed (not the stored ones). Failure texts never
// carry the key, the endpoint's URL, what the endpoint answered or the network error.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "database/app_state.hpp"
#include "platform/secret_store.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

namespace qv::api {

inline constexpr std::chrono::seconds CUSTOM_OPENAI_TEST_TIMEOUT{30};

// The stored record (six keys, the key included), or null when none is stored.
expected<Json, std::string> api_get_custom_openai_config(state::AppState& state, platform::SecretStore& secrets);

expected<Json, std::string> api_save_custom_openai_config(state::AppState& state, platform::SecretStore& secrets,
                                                          const std::string& endpoint,
                                                          const std::optional<std::string>& api_key,
                                                          const std::string& model,
                                                          std::optional<std::int32_t> max_tokens,
                                                          std::optional<float> temperature,
                                                          std::optional<float> top_p);

// One POST of a five-token chat request to "<endpoint>/chat/completions", redirects not followed,
// the whole exchange bounded by `timeout`.
expected<Json, std::string> api_test_custom_openai_connection(
    const std::string& endpoint, const std::optional<std::string>& api_key, const std::string& model,
    std::chrono::nanoseconds timeout = CUSTOM_OPENAI_TEST_TIMEOUT);

}  // namespace qv::api

namespace qv::shell {
class CommandTable;
}

namespace qv::api {
// Registers the three commands; the get and save keep the key in `secrets`.
void register_custom_openai_commands(
    shell::CommandTable& table,
    std::shared_ptr<platform::SecretStore> secrets = platform::make_system_secret_store());
}  // namespace qv::api
