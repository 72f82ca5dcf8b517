#pragma once
// The OpenAI model list: the chat-model filter, the fixed fallback list, the reader of the
// provider's list reply and the `get_openai_models` command body.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "summary/model_list.hpp"
#include "util/json.hpp"

namespace qv::summary::openai {

struct OpenAIModel {
    std::string id;
    bool operator==(const OpenAIModel&) const = default;
};
void to_json(Json& j, const OpenAIModel& m);

// Lower-cased, the id begins with "gpt-", "o1-", "o3-", "o4-" or "chatgpt-" and names no
// embedding, speech, image, legacy completion, realtime or audio model.
bool is_chat_model(std::string_view id);

std::vector<OpenAIModel> get_fallback_models();

// An `OpenAIApiResponse` (every model with `id`, `object` and `owned_by` texts), kept to its chat
// models in order; the error describes why the reply is unreadable.
expected<std::vector<OpenAIModel>, std::string> parse_models(std::string_view body);

// `get_openai_models`: never fails. `base` is the API host ("https://api.openai.com").
std::vector<OpenAIModel> get_openai_models(const std::optional<std::string>& api_key, const std::string& base,
                                           ModelListCache<OpenAIModel>& cache, const SteadyClock& now,
                                           std::chrono::milliseconds limit);

}  // namespace qv::summary::openai
