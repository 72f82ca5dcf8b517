#pragma once
// The Anthropic (Claude) model list: the fixed fallback list, the reader of the provider's list
// reply (ids kept when, lower-cased, they begin with "claude-") and `get_anthropic_models`.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "summary/model_list.hpp"
#include "util/json.hpp"

namespace qv::summary::anthropic {

inline constexpr const char* ANTHROPIC_VERSION = "2023-06-01";

struct AnthropicModel {
    std::string id;
    std::optional<std::string> display_name;
    bool operator==(const AnthropicModel&) const = default;
};
void to_json(Json& j, const AnthropicModel& m);

bool is_claude_model(std::string_view id);
std::vector<AnthropicModel> get_fallback_models();
expected<std::vector<AnthropicModel>, std::string> parse_models(std::string_view body);

std::vector<AnthropicModel> get_anthropic_models(const std::optional<std::string>& api_key,
                                                 const std::string& base,
                                                 ModelListCache<AnthropicModel>& cache,
                                                 const SteadyClock& now, std::chrono::milliseconds limit);

}  // namespace qv::summary::anthropic
