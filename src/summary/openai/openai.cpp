/*
 * Turns OpenAI's model list reply into the chat models to offer, and supplies a fixed list as a
 * fallback. `get_openai_models` hands `list_models` three parts: a builder for the authorized
 * request, `parse_models` as the reader and `get_fallback_models` as the substitute. The reader
 * checks an entry's texts first and then lets `is_chat_model` decide whether it stays. The cache,
 * the clock and the time limit belong to the caller and are passed on.
 */
#include "summary/openai/openai.hpp"

#include "summary/provider_reply.hpp"

namespace qv::summary::openai {

void to_json(Json& j, const OpenAIModel& m) { j = Json{{"id", m.id}}; }

bool is_chat_model(std::string_view id) {
    const std::string m = unicode::to_lower_unicode(id);
    // `compare` cuts the range at the end of the id, so an id shorter than the prefix is simply
    // unequal.
    auto starts = [&](std::string_view p) { return m.compare(0, p.size(), p) == 0; };
    if (!(starts("gpt-") || starts("o1-") || starts("o3-") || starts("o4-") || starts("chatgpt-")))
        return false;
    // These words count anywhere in the id: "gpt-3.5-turbo-instruct" has an accepted prefix and is
    // still refused.
    for (const char* word :
         {"embedding", "tts", "whisper", "dall-e", "babbage", "davinci", "instruct", "realtime", "audio"})
        if (m.find(word) != std::string::npos) return false;
    return true;
}

// Built by hand, without passing through `is_chat_model`, in the order written here.
std::vector<OpenAIModel> get_fallback_models() {
    std::vector<OpenAIModel> out;
    for (const char* id : {"gpt-5",
                           "gpt-5-mini",
                           "gpt-4o",
                           "gpt-4.1",
                           "gpt-4-turbo",
                           "gpt-3.5-turbo",
                           "gpt-4o-2024-11-20",
                           "gpt-4o-2024-08-06",
                           "gpt-4o-mini-2024-07-18",
                           "gpt-4.1-2025-04-14",
                           "gpt-4.1-nano-2025-04-14",
                           "gpt-4.1-mini-2025-04-14",
                           "o4-mini-2025-04-16",
                           "o3-2025-04-16",
                           "o3-mini-2025-01-31",
                           "o1-2024-12-17",
                           "o1-mini-2024-09-12",
                           "gpt-4-turbo-2024-04-09",
                           "gpt-4-0125-Preview",
                           "gpt-4-vision-preview",
                           "gpt-4-1106-Preview",
                           "gpt-3.5-turbo-0125",
                           "gpt-3.5-turbo-1106"})
        out.push_back({id});
    return out;
}

expected<std::vector<OpenAIModel>, std::string> parse_models(std::string_view body) {
    return read_model_list<OpenAIModel>(
        body, "data", {"id", "object", "owned_by"},
        [](const json::RecordReader& r) -> expected<std::optional<OpenAIModel>, std::string> {
            // An error returned here means an unreadable entry, while an empty optional means a
            // readable entry that is left out.
            auto id = r.get<std::string>("id");
            if (!id) return unexpected(id.error());
            // Both values are read for the check alone and then dropped. The check stands before
            // the filter, so an embedding model without `owned_by` gives an error too and is not
            // silently skipped.
            for (const char* k : {"object", "owned_by"})
                if (auto v = r.get<std::string>(k); !v) return unexpected(v.error());
            if (!is_chat_model(*id)) return std::optional<OpenAIModel>();
            return std::optional<OpenAIModel>(OpenAIModel{std::move(*id)});
        });
}

std::vector<OpenAIModel> get_openai_models(const std::optional<std::string>& api_key, const std::string& base,
                                           ModelListCache<OpenAIModel>& cache, const SteadyClock& now,
                                           std::chrono::milliseconds limit) {
    return list_models<OpenAIModel>(
        "OpenAI", api_key, cache, now, limit,
        [&](const std::string& key) {
            // The path is appended to `base` as it stands, so `base` must not end in a slash.
            return ListRequest{"OpenAI", base + "/v1/models", {{"Authorization", "Bearer " + key}}};
        },
        parse_models, get_fallback_models);
}

}  // namespace qv::summary::openai
