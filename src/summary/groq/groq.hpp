#pragma once
// The Groq model list: the chat-model filter, the one-model fallback list, the reader of
// `GroqApiResponse` (every model with `id` and `object` texts, `owned_by` optional) and
// `get_groq_models`.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "summary/model_list.hpp"
#include "util/json.hpp"

namespace qv::summary::groq {

struct GroqModel {
    std::string id;
    std::optional<std::string> owned_by;
    bool operator==(const GroqModel&) const = default;
};
void to_json(Json& j, const GroqModel& m);

// Lower-cased, the id names no speech, embedding, guard or tool-use model.
bool is_chat_model(std::string_view id);
std::vector<GroqModel> get_fallback_models();
expected<std::vector<GroqModel>, std::string> parse_models(std::string_view body);

std::vector<GroqModel> get_groq_models(const std::optional<std::string>& api_key, const std::string& base,
                                       ModelListCache<GroqModel>& cache, const SteadyClock& now,
                                       std::chrono::milliseconds limit);

}  // namespace qv::summary::groq
