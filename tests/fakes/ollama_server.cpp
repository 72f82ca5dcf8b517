#include "fakes/ollama_server.hpp"

#include <nlohmann/json.hpp>

namespace qv::fakes {

OllamaServer::OllamaServer() { start(); }

OllamaServer::~OllamaServer() { stop(); }

void OllamaServer::set_mode(Mode mode, int status, std::string body, std::string content_type) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
    refusal_ = Reply{status, std::move(body), std::move(content_type), {}, {}, 0, {}};
}

void OllamaServer::set_completion(std::string content) {
    std::lock_guard lock(mutex_);
    completion_ = std::move(content);
}

Reply OllamaServer::answer(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    if (request.method != "POST" || request.path != CHAT)
        return Reply{404, "404 page not found", "text/plain", {}, {}, 0, {}};
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
        return Reply{400, R"({"error":"invalid JSON"})", "application/json", {}, {}, 0, {}};
    if (mode_ == Mode::RefuseEverything ||
        (mode_ == Mode::RefuseReasoningEffort && body.contains("reasoning_effort")))
        return refusal_;
    nlohmann::json reply = {{"id", "chatcmpl-ollama"},
                            {"object", "chat.completion"},
                            {"model", body.value("model", "")},
                            {"choices",
                             {{{"index", 0},
                               {"message", {{"role", "assistant"}, {"content", completion_}}},
                               {"finish_reason", "stop"}}}}};
    return Reply{200, reply.dump(), "application/json", {}, {}, 0, {}};
}

}  // namespace qv::fakes
