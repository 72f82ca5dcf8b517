/*
 * Lists Groq's models for the summary settings and keeps only those whose id passes the chat
 * filter. get_groq_models gives the shared list_models the request, the parser and the fallback
 * list, and parse_models turns a reply body into records.
 */
#include "summary/groq/groq.hpp"

#include "summary/provider_reply.hpp"

namespace qv::summary::groq {

// A model without an owner is written with `owned_by` as an explicit null, so both keys are
// present in every object.
void to_json(Json& j, const GroqModel& m) {
    j = Json{{"id", m.id}, {"owned_by", m.owned_by ? Json(*m.owned_by) : Json(nullptr)}};
}

// The words match anywhere in the lower-cased id, so "Whisper-Large" is rejected just like
// "whisper-large".
bool is_chat_model(std::string_view id) {
    const std::string m = unicode::to_lower_unicode(id);
    for (const char* word : {"whisper", "embed", "guard", "tool-use"})
        if (m.find(word) != std::string::npos) return false;
    return true;
}

std::vector<GroqModel> get_fallback_models() { return {{"llama-3.3-70b-versatile", std::nullopt}}; }

expected<std::vector<GroqModel>, std::string> parse_models(std::string_view body) {
    return read_model_list<GroqModel>(
        body, "data", {"id", "object", "owned_by"},
        [](const json::RecordReader& r) -> expected<std::optional<GroqModel>, std::string> {
            auto id = r.get<std::string>("id");
            if (!id) return unexpected(id.error());
            if (auto object = r.get<std::string>("object"); !object) return unexpected(object.error());
            auto owner = r.get<std::optional<std::string>>("owned_by");
            if (!owner) return unexpected(owner.error());
            // The filter runs after all three fields are read, so a malformed field is an error
            // even on a model that would be dropped. An empty optional means skip this record, not
            // failure.
            if (!is_chat_model(*id)) return std::optional<GroqModel>();
            return std::optional<GroqModel>(GroqModel{std::move(*id), std::move(*owner)});
        });
}

std::vector<GroqModel> get_groq_models(const std::optional<std::string>& api_key, const std::string& base,
                                       ModelListCache<GroqModel>& cache, const SteadyClock& now,
                                       std::chrono::milliseconds limit) {
    return list_models<GroqModel>(
        "Groq", api_key, cache, now, limit,
        [&](const std::string& key) {
            // The path is appended as it stands, so `base` must come without a trailing slash.
            return ListRequest{"Groq", base + "/openai/v1/models", {{"Authorization", "Bearer " + key}}};
        },
        parse_models, get_fallback_models);
}

}  // namespace qv::summary::groq
