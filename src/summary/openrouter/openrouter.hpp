#pragma once
// The OpenRouter model list: one unauthenticated GET of "/api/v1/models", every entry mapped to an
// `OpenRouterModel` in order. Unlike the other lists it fails with a text instead of answering a
// fallback.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.hpp"
#include "util/json.hpp"

namespace qv::summary::openrouter {

struct OpenRouterModel {
    std::string id;
    std::string name;  // "Unknown" when the provider gives none
    std::optional<std::uint32_t> context_length;
    std::optional<std::string> prompt_price;
    std::optional<std::string> completion_price;
    bool operator==(const OpenRouterModel&) const = default;
};
void to_json(Json& j, const OpenRouterModel& m);

// An `OpenRouterResponse`: `context_length` from `top_provider` first, then the entry's own; a
// context length that is not an unsigned 32-bit integer makes the reply unreadable.
expected<std::vector<OpenRouterModel>, std::string> parse_models(std::string_view body);

// `get_openrouter_models` against `base` ("https://openrouter.ai"), bounded by `limit` as a whole.
expected<std::vector<OpenRouterModel>, std::string> get_openrouter_models(
    const std::string& base, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace qv::summary::openrouter
