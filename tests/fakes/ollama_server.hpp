#pragma once
// A fake local Ollama server on loopback. It serves:
// - the OpenAI-style chat route "/v1/chat/completions"; it can refuse a request that carries
//   "reasoning_effort" (as older servers do) or refuse every request, with the status and body the
//   test gives;
// - GET "/api/tags": the models added with add_model, or a scripted reply;
// - POST "/api/show": the reply scripted for the model name of the body, else 404
//   {"error":"model 'x' not found"};
// - POST "/api/pull": the NDJSON stream set with set_pull_lines (chunked, in the pieces given, so a
//   piece may end inside a line or a character), or a scripted reply;
// - DELETE "/api/delete": 200 for a model added with add_model (which is then gone), else 404
//   {"error":"model not found"}.
// In never-answer mode every request is accepted and left without a reply until release().
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fakes/scripted_http_server.hpp"

namespace qv::fakes {

class OllamaServer : public ScriptedHttpServer {
public:
    static constexpr const char* CHAT = "/v1/chat/completions";
    static constexpr const char* TAGS = "/api/tags";
    static constexpr const char* SHOW = "/api/show";
    static constexpr const char* PULL = "/api/pull";
    static constexpr const char* DELETE = "/api/delete";
    enum class Mode { Accept, RefuseReasoningEffort, RefuseEverything };

    OllamaServer();
    ~OllamaServer() override;

    void set_mode(Mode mode, int status = 400,
                  std::string body = R"({"error":"unknown field REASONING_EFFORT"})",
                  std::string content_type = "application/json");
    // The completion an accepted request gets.
    void set_completion(std::string content);

    void add_model(std::string name, std::uint64_t size, std::string modified_at = "2024-05-01T10:00:00Z");
    // Replaces the answer of one route ("/api/tags", "/api/pull") with a fixed reply.
    void script(const std::string& path, Reply reply);
    void set_show(const std::string& model, Reply reply);
    // The pull stream, as pieces of bytes; `hold_before_piece` waits for open_gate().
    void set_pull_pieces(std::vector<std::string> pieces, std::optional<std::size_t> hold_before_piece = {});
    void set_never_answer(bool on);

    static Reply json_reply(int status, std::string body);

protected:
    Reply answer(const RecordedRequest& request) override;
    std::optional<PiecedBody> pieces(const RecordedRequest& request) override;

private:
    struct Model {
        std::string name;
        std::uint64_t size;
        std::string modified_at;
    };
    std::mutex mutex_;  // guards the fields below
    Mode mode_ = Mode::Accept;
    Reply refusal_;
    std::string completion_ = "Hello from Ollama";
    std::vector<Model> models_;
    std::map<std::string, Reply> scripted_;
    std::map<std::string, Reply> shows_;
    PiecedBody pull_;
    bool never_answer_ = false;
};

}  // namespace qv::fakes
