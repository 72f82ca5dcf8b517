#pragma once
// The model-list and Ollama commands the settings pages call, and what they share: the provider
// hosts, the three five-minute list caches, the Ollama limits and default endpoint, the set of
// running pulls and the context cache. The program registers one ProviderServices as managed state
// at start-up (start_up); the command table reads it with state<ProviderServices>; tests build
// their own over fake hosts and register it the same way.
#include <chrono>
#include <memory>

#include "summary/anthropic/anthropic.hpp"
#include "summary/groq/groq.hpp"
#include "summary/llm_client.hpp"
#include "summary/model_list.hpp"
#include "summary/ollama/metadata.hpp"
#include "summary/ollama/ollama.hpp"
#include "summary/openai/openai.hpp"

namespace qv::shell {
class App;
class CommandTable;
}  // namespace qv::shell

namespace qv::summary {

struct ProviderServices {
    // `events` receives the pull events; `ollama.default_endpoint` is taken from
    // `hosts.default_ollama`.
    explicit ProviderServices(std::shared_ptr<shell::EventEmitter> events, ProviderHosts hosts = {},
                              ollama::OllamaConfig ollama = {}, SteadyClock now = steady_clock_now());

    std::shared_ptr<shell::EventEmitter> events;
    ProviderHosts hosts;
    ollama::OllamaConfig ollama;
    SteadyClock now;
    std::chrono::milliseconds list_limit{5000};         // a cloud list request, body included
    std::chrono::milliseconds openrouter_limit{30000};  // the OpenRouter list request

    ModelListCache<openai::OpenAIModel> openai_models;
    ModelListCache<anthropic::AnthropicModel> anthropic_models;
    ModelListCache<groq::GroqModel> groq_models;
    ollama::DownloadingModels downloading;
    ollama::ModelMetadataCache metadata;  // entries live 300 s
};

void register_commands(shell::CommandTable& table);

// Registers the program's ProviderServices (the providers' own hosts, events through App::emit).
void start_up(shell::App& app);

}  // namespace qv::summary
