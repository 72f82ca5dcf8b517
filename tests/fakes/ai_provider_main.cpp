// qv_fake_ai_provider: the fake cloud chat APIs (AiProviderServer) as a program of its own, for
// suites that drive the real program from outside (browser suites). Its chat routes answer a short
// completion and its model-list routes a small list, as the fake does by default.
//
// Standard output: "AI provider listening on http://127.0.0.1:<port>". The program ends when its
// standard input closes (or on SIGTERM).
#include <cstdio>
#include <iostream>

#include "fakes/ai_provider_server.hpp"

int main() {
    qv::fakes::AiProviderServer server;
    std::cout << "AI provider listening on " << server.base_url() << std::endl;
    // Serve until the parent closes our standard input.
    for (int c = std::getchar(); c != EOF; c = std::getchar()) {
    }
    return 0;
}
