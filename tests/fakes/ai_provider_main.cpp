// qv_fake_ai_provider: the fake cloud chat APIs (fakes/ai_provider_server.hpp) as a program of its
// own, for suites that drive the real program from outside (browser suites, benchmarks).
//
// Standard output: first "AI provider listening on http://127.0.0.1:<port>", then one answer line
// per command read from standard input:
//   reply PATH DELAY_MS CONTENT_JSON  -> "ok": PATH answers an OpenAI-style chat reply whose content
//                                        is the JSON text CONTENT_JSON, after DELAY_MS
//   release                           -> "ok": every held reply ends now
//   count PATH                        -> "count N": the requests PATH has had so far
// The program ends when its standard input closes (or on SIGTERM).
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/ai_provider_server.hpp"

int main() {
    qv::fakes::AiProviderServer server;
    std::cout << "AI provider listening on " << server.base_url() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "reply") {
            std::string path;
            long long delay_ms = 0;
            in >> path >> delay_ms;
            std::string rest;
            std::getline(in, rest);
            const auto content = nlohmann::json::parse(rest, nullptr, false);
            if (path.empty() || !content.is_string()) {
                std::cout << "error: reply PATH DELAY_MS CONTENT_JSON" << std::endl;
                continue;
            }
            auto reply = qv::fakes::AiProviderServer::chat(content.get<std::string>());
            reply.delay = std::chrono::milliseconds(delay_ms);
            server.script(path, {reply});
            std::cout << "ok" << std::endl;
        } else if (command == "release") {
            server.release();
            std::cout << "ok" << std::endl;
        } else if (command == "count") {
            std::string path;
            in >> path;
            std::cout << "count " << server.requests_to(path).size() << std::endl;
        } else if (!command.empty()) {
            std::cout << "error: unknown command " << command << std::endl;
        }
    }
    server.release();
    return 0;
}
