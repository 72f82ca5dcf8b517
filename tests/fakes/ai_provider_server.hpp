#pragma once
// A fake of the cloud chat APIs on loopback: the chat routes of OpenAI, Anthropic, Groq and
// OpenRouter answer a short completion in their own format until scripted otherwise, the model-list
// routes answer a small list in the OpenAI / Anthropic, Groq and OpenRouter formats, and any other
// path (a custom endpoint's) answers once scripted. Replies can be scripted per path in order
// (the last one repeats) with status, body, delay, drip and redirect; every request is logged.
#include <string>
#include <vector>

#include "fakes/scripted_http_server.hpp"

namespace qv::fakes {

class AiProviderServer : public ScriptedHttpServer {
public:
    static constexpr const char* OPENAI_CHAT = "/v1/chat/completions";
    static constexpr const char* ANTHROPIC_MESSAGES = "/v1/messages";
    static constexpr const char* GROQ_CHAT = "/openai/v1/chat/completions";
    static constexpr const char* OPENROUTER_CHAT = "/api/v1/chat/completions";
    // OpenAI and Anthropic share the path (they are different hosts).
    static constexpr const char* MODELS = "/v1/models";
    static constexpr const char* GROQ_MODELS = "/openai/v1/models";
    static constexpr const char* OPENROUTER_MODELS = "/api/v1/models";

    AiProviderServer();
    // Serving on `port` (which must be free) instead of a free one.
    explicit AiProviderServer(int port);
    ~AiProviderServer() override;

    void script(const std::string& path, std::vector<Reply> replies);

    // An OpenAI-style reply with one choice.
    static Reply chat(const std::string& content, const std::string& finish_reason = "stop");
    // An Anthropic reply with one text block.
    static Reply claude(const std::string& text);
    static Reply redirect(int status, const std::string& location);
    // A model list: {"object":"list","data":<data>} where `data` is a JSON array text.
    static Reply models(const std::string& data);

protected:
    Reply answer(const RecordedRequest& request) override;

private:
    struct Script {
        std::vector<Reply> replies;
        std::size_t next = 0;
    };
    std::mutex script_mutex_;  // guards scripts_
    std::vector<std::pair<std::string, Script>> scripts_;
};

}  // namespace qv::fakes
