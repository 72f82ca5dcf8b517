/*
 * Answers requests from a table of scripts, one per path. The constructor fills the table with
 * default replies and then starts serving; script() replaces one path's entry, and answer() finds
 * the entry for a request and advances its position. Both lock script_mutex_, so a path can be
 * rescripted while requests arrive. The static builders only make Reply values and touch no shared
 * state.
 */
#include "fakes/ai_provider_server.hpp"

#include <nlohmann/json.hpp>

namespace qv::fakes {

AiProviderServer::AiProviderServer() : AiProviderServer(0) {}

AiProviderServer::AiProviderServer(int port) {
    script(OPENAI_CHAT, {chat("Hello from OpenAI")});
    script(ANTHROPIC_MESSAGES, {claude("Hello from Claude")});
    script(GROQ_CHAT, {chat("Hello from Groq")});
    script(OPENROUTER_CHAT, {chat("Hello from OpenRouter")});
    script(MODELS, {models(R"([{"id":"gpt-4o","object":"model","owned_by":"openai"},)"
                           R"({"id":"claude-sonnet-4-20250514","object":"model","owned_by":"anthropic",)"
                           R"("display_name":"Claude 4 Sonnet"}])")});
    script(GROQ_MODELS, {models(R"([{"id":"llama-3.3-70b-versatile","object":"model","owned_by":"Meta"}])")});
    script(OPENROUTER_MODELS, {models(R"([{"id":"openai/gpt-4o","name":"GPT-4o","context_length":128000,)"
                                      R"("pricing":{"prompt":"0.0000025","completion":"0.00001"}}])")});
    // Comes last so that the default scripts are in place before the first request.
    start(port);
}

// Stops here because scripts_ and script_mutex_, which answer() uses, are destroyed before the
// base destructor runs.
AiProviderServer::~AiProviderServer() { stop(); }

void AiProviderServer::script(const std::string& path, std::vector<Reply> replies) {
    std::lock_guard lock(script_mutex_);
    for (auto& [p, s] : scripts_)
        if (p == path) {
            // Position 0 again: a new list starts at its first reply, however many the old one had
            // given.
            s = Script{std::move(replies), 0};
            return;
        }
    scripts_.emplace_back(path, Script{std::move(replies), 0});
}

Reply AiProviderServer::chat(const std::string& content, const std::string& finish_reason) {
    nlohmann::json body = {{"id", "chatcmpl-1"},
                           {"object", "chat.completion"},
                           {"choices",
                            {{{"index", 0},
                              {"message", {{"role", "assistant"}, {"content", content}}},
                              {"finish_reason", finish_reason}}}}};
    return Reply{200, body.dump(), "application/json", {}, {}, 0, {}};
}

Reply AiProviderServer::claude(const std::string& text) {
    nlohmann::json body = {{"id", "msg_1"},
                           {"type", "message"},
                           {"role", "assistant"},
                           {"content", {{{"type", "text"}, {"text", text}}}},
                           {"stop_reason", "end_turn"}};
    return Reply{200, body.dump(), "application/json", {}, {}, 0, {}};
}

Reply AiProviderServer::redirect(int status, const std::string& location) {
    return Reply{status, "", "text/plain", {{"Location", location}}, {}, 0, {}};
}

Reply AiProviderServer::models(const std::string& data) {
    // `data` is spliced in as text without parsing, so malformed JSON reaches the client as it is.
    return Reply{200, R"({"object":"list","data":)" + data + "}", "application/json", {}, {}, 0, {}};
}

Reply AiProviderServer::answer(const RecordedRequest& request) {
    std::lock_guard lock(script_mutex_);
    for (auto& [path, s] : scripts_) {
        // A path scripted with an empty list falls through to the 404; the check also keeps size()
        // - 1 below from wrapping.
        if (path != request.path || s.replies.empty()) continue;
        // With two replies, next = 0, 1, 2 picks indexes 0, 1, 1. The copy stays valid if script()
        // replaces the list after the lock is released.
        const Reply r = s.replies[std::min(s.next, s.replies.size() - 1)];
        ++s.next;
        return r;
    }
    return Reply{404, R"({"error":"not found"})", "application/json", {}, {}, 0, {}};
}

}  // namespace qv::fakes
