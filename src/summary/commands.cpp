/*
 * Connects the page's model-list and Ollama commands to the provider functions. start_up puts one
 * ProviderServices into the application's managed state, and register_commands adds handlers that
 * receive it along with the arguments the page sends by name. Each handler passes the shared
 * hosts, caches, limits or Ollama settings to a provider function and returns its result or error.
 * The handlers depend on that state having been registered.
 */
#include "summary/commands.hpp"

#include "database/app_state.hpp"
#include "database/repositories/setting.hpp"
#include "shell/app.hpp"
#include "shell/commands.hpp"
#include "shell/event_emitter.hpp"
#include "summary/openrouter/openrouter.hpp"
#include "summary/summary_commands.hpp"
#include "util/key_mask.hpp"
#include "util/llm_providers.hpp"

namespace qv::summary {

namespace {

// An endpoint already set in `config` is overwritten, so the hosts alone decide the default; the
// other settings are kept.
ollama::OllamaConfig with_default(ollama::OllamaConfig config, const ProviderHosts& hosts) {
    config.default_endpoint = hosts.default_ollama;
    return config;
}

template <class T>
Json as_json(const T& value) {
    // Parentheses matter here: with braces, nlohmann may take the value as a list of one element
    // and wrap it in an array.
    return Json(value);
}

// The key to list `provider`'s models with: the mask the page was given stands for the stored key
// (none when nothing is stored or the database is not open yet).
std::optional<std::string> listing_key(shell::App& app, std::string_view provider,
                                       std::optional<std::string> key) {
    // Anything but the mask is passed on as it came, including no key at all.
    if (!keys::is_mask(key)) return key;
    auto st = app.try_state<state::AppState>();
    auto services = app.try_state<SummaryServices>();
    if (!st || !services || !services->secrets) return std::nullopt;
    auto stored = database::repositories::setting::SettingsRepository::get_api_key(
        st->db_manager.pool(), *services->secrets, std::string(provider));
    // A failed read ends like an absent key; its error is not passed on.
    return stored ? *stored : std::nullopt;
}

}  // namespace

// Members are initialised in the order the header declares them, and this list relies on it:
// `ollama` reads the member `hosts`, and `metadata` takes the members `ollama` and `now`. Moving
// those fields in the header could hand over members that are not yet set. The parameter `h` has
// been moved from by the time `ollama` is built, so the member is used in its place.
ProviderServices::ProviderServices(std::shared_ptr<shell::EventEmitter> e, ProviderHosts h,
                                   ollama::OllamaConfig o, SteadyClock clock)
    : events(std::move(e)),
      hosts(std::move(h)),
      ollama(with_default(std::move(o), hosts)),
      now(std::move(clock)),
      metadata(std::chrono::seconds(300), ollama, now) {}

void register_commands(shell::CommandTable& t) {
    using shell::arg;
    using shell::Exec;
    using shell::state;
    using Services = std::shared_ptr<ProviderServices>;
    using OptText = std::optional<std::string>;

    // Handlers take the services as a shared_ptr by value, so a running command keeps them alive.
    t.add(
        "get_openai_models", Exec::Task,
        [](shell::App& app, Services s, OptText key) -> expected<Json, std::string> {
            return as_json(openai::get_openai_models(listing_key(app, llm_providers::OPENAI, std::move(key)),
                                                     s->hosts.openai, s->openai_models, s->now,
                                                     s->list_limit));
        },
        shell::app_handle(), state<ProviderServices>(), arg<OptText>("apiKey"));
    t.add(
        "get_anthropic_models", Exec::Task,
        [](shell::App& app, Services s, OptText key) -> expected<Json, std::string> {
            // The stored key is looked up under the CLAUDE provider name, not under the word used
            // in the command.
            return as_json(anthropic::get_anthropic_models(
                listing_key(app, llm_providers::CLAUDE, std::move(key)), s->hosts.anthropic,
                s->anthropic_models, s->now, s->list_limit));
        },
        shell::app_handle(), state<ProviderServices>(), arg<OptText>("apiKey"));
    t.add(
        "get_groq_models", Exec::Task,
        [](shell::App& app, Services s, OptText key) -> expected<Json, std::string> {
            return as_json(groq::get_groq_models(listing_key(app, llm_providers::GROQ, std::move(key)),
                                                 s->hosts.groq, s->groq_models, s->now, s->list_limit));
        },
        shell::app_handle(), state<ProviderServices>(), arg<OptText>("apiKey"));
    // Takes no key and is given no list cache; it has a time limit of its own, and a failure
    // reaches the page as an error.
    t.add(
        "get_openrouter_models", Exec::Task,
        [](Services s) -> expected<Json, std::string> {
            auto models = openrouter::get_openrouter_models(s->hosts.openrouter, s->openrouter_limit);
            if (!models) return unexpected(std::move(models).error());
            return as_json(*models);
        },
        state<ProviderServices>());
    t.add(
        "get_ollama_models", Exec::Task,
        [](Services s, OptText endpoint) -> expected<Json, std::string> {
            auto models = ollama::get_ollama_models(endpoint, s->ollama);
            if (!models) return unexpected(std::move(models).error());
            return as_json(*models);
        },
        state<ProviderServices>(), arg<OptText>("endpoint"));
    t.add(
        "pull_ollama_model", Exec::Task,
        [](Services s, std::string model, OptText endpoint) {
            // `downloading` is the one set shared by all pulls of this services object. The
            // emitter is dereferenced, so `events` must not be null.
            return ollama::pull_ollama_model(model, endpoint, s->ollama, s->downloading, *s->events);
        },
        state<ProviderServices>(), arg<std::string>("modelName"), arg<OptText>("endpoint"));
    t.add(
        "delete_ollama_model", Exec::Task,
        [](Services s, std::string model, OptText endpoint) {
            return ollama::delete_ollama_model(model, endpoint, s->ollama);
        },
        state<ProviderServices>(), arg<std::string>("modelName"), arg<OptText>("endpoint"));
    t.add(
        "get_ollama_model_context", Exec::Task,
        [](Services s, std::string model, OptText endpoint) -> expected<Json, std::string> {
            // The lookup goes through the shared cache, which got its configuration and clock at
            // construction, so `s->ollama` is not passed. The result is wrapped directly, with no
            // error branch.
            return Json(ollama::get_ollama_model_context(s->metadata, model, endpoint));
        },
        state<ProviderServices>(), arg<std::string>("modelName"), arg<OptText>("endpoint"));
}

void start_up(shell::App& app) {
    // Only the emitter is given; hosts, Ollama settings and clock come from the constructor's
    // default arguments.
    auto services = std::make_shared<ProviderServices>(std::make_shared<shell::AppEventEmitter>(app));
    app.manage<ProviderServices>(std::move(services));
}

}  // namespace qv::summary
