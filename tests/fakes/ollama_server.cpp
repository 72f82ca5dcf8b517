/*
 * Chooses the reply for each request in a fixed order: never-answer mode, then a reply scripted
 * for the path, then the route's own logic over the state the test has set. The base class logs a
 * request and then calls answer() and pieces() on its server threads, so the setters and both
 * overrides take mutex_. A pull needs both overrides: answer() gives the status and content type,
 * pieces() the bytes.
 */
#include "fakes/ollama_server.hpp"

#include <nlohmann/json.hpp>

namespace qv::fakes {

OllamaServer::OllamaServer() {
    pull_.pieces = {R"({"status":"pulling manifest"})"
                    "\n",
                    R"({"status":"success"})"
                    "\n"};
    // Comes last because a request may reach answer() at once, and it needs the members and the
    // default pull stream in place.
    start();
}

// Must stop here and not only in the base destructor: by then the members answer() reads would be
// gone.
OllamaServer::~OllamaServer() { stop(); }

Reply OllamaServer::json_reply(int status, std::string body) {
    return Reply{status, std::move(body), "application/json", {}, {}, 0, {}};
}

void OllamaServer::set_mode(Mode mode, int status, std::string body, std::string content_type) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
    // The refusal is replaced on every call, so a call that names only a mode brings the default
    // 400 reply back.
    refusal_ = Reply{status, std::move(body), std::move(content_type), {}, {}, 0, {}};
}

void OllamaServer::set_completion(std::string content) {
    std::lock_guard lock(mutex_);
    completion_ = std::move(content);
}

void OllamaServer::add_model(std::string name, std::uint64_t size, std::string modified_at) {
    std::lock_guard lock(mutex_);
    models_.push_back({std::move(name), size, std::move(modified_at)});
}

void OllamaServer::script(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    // Matched by path alone, whatever the method, and kept for every later request to it.
    scripted_[path] = std::move(reply);
}

void OllamaServer::set_show(const std::string& model, Reply reply) {
    std::lock_guard lock(mutex_);
    shows_[model] = std::move(reply);
}

void OllamaServer::set_pull_pieces(std::vector<std::string> pieces,
                                   std::optional<std::size_t> hold_before_piece) {
    std::lock_guard lock(mutex_);
    pull_.pieces = std::move(pieces);
    // Replaced along with the pieces, so a call without a hold clears an earlier one.
    pull_.hold_before_piece = hold_before_piece;
}

void OllamaServer::set_never_answer(bool on) {
    std::lock_guard lock(mutex_);
    never_answer_ = on;
}

std::optional<PiecedBody> OllamaServer::pieces(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    // A scripted pull must be declined here too, or handle() would send the stream in place of the
    // scripted body.
    if (never_answer_ || request.method != "POST" || request.path != PULL || scripted_.count(PULL))
        return std::nullopt;
    return pull_;
}

Reply OllamaServer::answer(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    if (never_answer_) {
        Reply r = json_reply(200, "{}");
        r.delay = std::chrono::hours(24);  // ended by release() or the destructor
        return r;
    }
    if (auto it = scripted_.find(request.path); it != scripted_.end()) return it->second;
    // With exceptions off, an empty or malformed body becomes a discarded value, and the name
    // below is then empty.
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    const std::string name = body.is_object() && body.contains("name") && body["name"].is_string()
                                 ? body["name"].get<std::string>()
                                 : "";

    if (request.method == "GET" && request.path == TAGS) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& m : models_)
            list.push_back({{"name", m.name},
                            {"model", m.name},
                            {"modified_at", m.modified_at},
                            {"size", m.size},
                            {"digest", "sha256:0"}});
        return json_reply(200, nlohmann::json{{"models", list}}.dump());
    }
    if (request.method == "POST" && request.path == SHOW) {
        if (auto it = shows_.find(name); it != shows_.end()) return it->second;
        return json_reply(404, nlohmann::json{{"error", "model '" + name + "' not found"}}.dump());
    }
    if (request.method == "POST" && request.path == PULL) {
        // The empty body is only a head for pieces(), which handle() uses for 2xx replies alone.
        Reply r = json_reply(200, "");
        r.content_type = "application/x-ndjson";
        return r;
    }
    if (request.method == "DELETE" && request.path == DELETE) {
        for (auto it = models_.begin(); it != models_.end(); ++it)
            if (it->name == name) {
                models_.erase(it);
                return json_reply(200, "");
            }
        return json_reply(404, R"({"error":"model not found"})");
    }
    if (request.method != "POST" || request.path != CHAT)
        return Reply{404, "404 page not found", "text/plain", {}, {}, 0, {}};
    if (body.is_discarded() || !body.is_object()) return json_reply(400, R"({"error":"invalid JSON"})");
    // Only chat requests get this far, so the other routes still work in the refusing modes.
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
    return json_reply(200, reply.dump());
}

}  // namespace qv::fakes
