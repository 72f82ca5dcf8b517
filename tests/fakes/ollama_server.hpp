#pragma once
// A fake local Ollama server on loopback. Here it serves the OpenAI-style chat route
// "/v1/chat/completions"; it can refuse a request that carries "reasoning_effort" (as older
// servers do) or refuse every request, with the status and body the test gives.
#include <string>

#include "fakes/scripted_http_server.hpp"

namespace qv::fakes {

class OllamaServer : public ScriptedHttpServer {
public:
    static constexpr const char* CHAT = "/v1/chat/completions";
    enum class Mode { Accept, RefuseReasoningEffort, RefuseEverything };

    OllamaServer();
    ~OllamaServer() override;

    void set_mode(Mode mode, int status = 400,
                  std::string body = R"({"error":"unknown field REASONING_EFFORT"})",
                  std::string content_type = "application/json");
    // The completion an accepted request gets.
    void set_completion(std::string content);

protected:
    Reply answer(const RecordedRequest& request) override;

private:
    std::mutex mutex_;  // guards the fields below
    Mode mode_ = Mode::Accept;
    Reply refusal_;
    std::string completion_ = "Hello from Ollama";
};

}  // namespace qv::fakes
