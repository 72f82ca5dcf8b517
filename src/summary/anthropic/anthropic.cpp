/*
 * Supplies what the shared model-list code needs for Anthropic: how to build the request, how to
 * read the reply and which list to fall back on. get_anthropic_models hands these to list_models
 * with the caller's cache, clock and time limit. parse_models keeps a record only when
 * is_claude_model accepts its id. No state is held here; the cache belongs to the caller.
 */
#include "summary/anthropic/anthropic.hpp"

#include "summary/provider_reply.hpp"

namespace qv::summary::anthropic {

// Both keys are written in each entry; an absent name becomes null.
void to_json(Json& j, const AnthropicModel& m) {
    j = Json{{"id", m.id}, {"display_name", m.display_name ? Json(*m.display_name) : Json(nullptr)}};
}

// Searching backwards from position 0 can match only at the start, so "Claude-x" passes and
// "my-claude-x" does not.
bool is_claude_model(std::string_view id) { return unicode::to_lower_unicode(id).rfind("claude-", 0) == 0; }

std::vector<AnthropicModel> get_fallback_models() {
    return {{"claude-sonnet-4-5-20250929", "Claude 4.5 Sonnet"},
            {"claude-haiku-4-5-20251001", "Claude 4.5 Haiku"},
            {"claude-opus-4-1-20250805", "Claude 4.1 Opus"},
            {"claude-sonnet-4-20250514", "Claude 4 Sonnet"}};
}

expected<std::vector<AnthropicModel>, std::string> parse_models(std::string_view body) {
    return read_model_list<AnthropicModel>(
        body, "data", {"id", "display_name", "created_at"},
        [](const json::RecordReader& r) -> expected<std::optional<AnthropicModel>, std::string> {
            auto id = r.get<std::string>("id");
            if (!id) return unexpected(id.error());
            auto name = r.get<std::optional<std::string>>("display_name");
            if (!name) return unexpected(name.error());
            // The date is read only to check its type and is then dropped.
            if (auto created = r.get<std::optional<std::string>>("created_at"); !created)
                return unexpected(created.error());
            // An empty optional skips the record without an error; the type checks above have run
            // by then, even for other ids.
            if (!is_claude_model(*id)) return std::optional<AnthropicModel>();
            return std::optional<AnthropicModel>(AnthropicModel{std::move(*id), std::move(*name)});
        });
}

std::vector<AnthropicModel> get_anthropic_models(const std::optional<std::string>& api_key,
                                                 const std::string& base,
                                                 ModelListCache<AnthropicModel>& cache,
                                                 const SteadyClock& now, std::chrono::milliseconds limit) {
    return list_models<AnthropicModel>(
        "Anthropic", api_key, cache, now, limit,
        [&](const std::string& key) {
            return ListRequest{"Anthropic",
                               base + "/v1/models",
                               {{"x-api-key", key}, {"anthropic-version", ANTHROPIC_VERSION}}};
        },
        parse_models, get_fallback_models);
}

}  // namespace qv::summary::anthropic
