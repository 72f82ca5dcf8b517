/*
 * Reads and saves which provider and model are used for summaries and for transcription, together
 * with the providers' keys. The settings go to the database pool, while key calls also take the
 * secret store. Reads answer a key as its mask, and saves skip a key that is empty or is that
 * mask, so a page can send back what it was given without harming the stored key. Both saves store
 * the key before the provider, and database failures are logged and answered through one shared
 * helper.
 */
#include "api/settings_commands.hpp"

#include "api/failure.hpp"
#include "database/repositories/setting.hpp"
#include "summary/http_policy.hpp"
#include "util/key_mask.hpp"
#include "util/llm_providers.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace qv::api {
namespace {

constexpr const char* TARGET = "app_lib::api::api";

using database::repositories::setting::SettingsRepository;

// The answer shared by both saves, so that they report success in the same shape.
Json success(const char* message) {
    Json out = Json::object();
    out["message"] = message;
    out["status"] = "success";
    return out;
}

}  // namespace

Json to_json(const ModelConfig& c) { return fields::to_json(c); }
Json to_json(const TranscriptConfig& c) { return fields::to_json(c); }

// Reads the settings row first, because the provider named in it decides which key to look up. A
// failure of either read fails the whole call, so the page does not get a config that wrongly
// seems to have no key.
expected<std::optional<ModelConfig>, std::string> api_get_model_config(state::AppState& state,
                                                                       platform::SecretStore& secrets,
                                                                       const OptionalText&) {
    log::info(TARGET, "api_get_model_config called (native)");
    auto& pool = state.db_manager.pool();
    auto row = SettingsRepository::get_model_config(pool);
    if (!row) {
        return logged_failure(row.error(), "❌ Failed to get model config from database");
    }
    // The read worked but found no row. That is answered as an empty optional, not as an error.
    if (!*row) {
        log::warn(TARGET,
                  "⚠️ No model config found in database - database may be empty or settings table not "
                  "initialized");
        return std::optional<ModelConfig>{};
    }
    auto& setting = **row;
    // For the endpoint, the log tells only whether one is set, not its address.
    log::info(TARGET,
              "Found model config: provider={}, model={}, whisperModel={}, customEndpointConfigured={}",
              setting.provider, setting.model, setting.whisperModel, setting.ollamaEndpoint.has_value());
    auto key = SettingsRepository::get_api_key(pool, secrets, setting.provider);
    if (!key) {
        return logged_failure(key.error(),
                              fmt::format("Failed to get API key for provider {}", setting.provider));
    }
    log::info(TARGET, "Successfully retrieved model config and API key.");
    // `setting` refers into `row`, so these moves empty that local row. They must stay after the
    // key lookup and its failure text, which both still need the provider.
    return std::optional<ModelConfig>(ModelConfig{std::move(setting.provider), std::move(setting.model),
                                                  std::move(setting.whisperModel), keys::masked(*key),
                                                  std::move(setting.ollamaEndpoint)});
}

// The endpoint is checked before anything is stored, so a refused one changes neither key nor
// settings. After that come the key, the settings row and, once both have succeeded, the shutdown
// of the local LLM server.
expected<Json, std::string> api_save_model_config(state::AppState& state, ApiServices& services,
                                                  const std::string& provider, const std::string& model,
                                                  const std::string& whisper_model,
                                                  const OptionalText& api_key,
                                                  const OptionalText& ollama_endpoint, const OptionalText&) {
    log::info(
        TARGET,
        "Saving model config: provider='{}', model='{}', whisperModel='{}', customEndpointConfigured={}",
        provider, model, whisper_model, ollama_endpoint.has_value());
    // Stays empty when the endpoint is missing or blank, and is then saved as no endpoint. Any
    // other text is stored in its canonical form.
    OptionalText endpoint;
    if (ollama_endpoint && !unicode::trim_unicode(*ollama_endpoint).empty()) {
        auto canonical = summary::canonical_ai_endpoint(*ollama_endpoint);
        if (!canonical) return unexpected(std::move(canonical).error());
        endpoint = std::move(*canonical);
    }
    auto& pool = state.db_manager.pool();
    // The key first: a provider whose key could not be stored is not switched to.
    // The mask the page was given stands for the stored key, which stays. The custom endpoint's key
    // is saved with its record only.
    const auto* info = llm_providers::find(provider);
    // The lookup may give null for a provider that is not listed; such a provider counts as an
    // ordinary one, and its key is saved below.
    const bool record_key = info && info->key == llm_providers::KeySlot::CustomRecord;
    // An empty key means "not given", so this command cannot be used to clear a stored key. For
    // the custom endpoint a typed key is passed over without an error, while the provider and
    // model are still saved.
    if (api_key && !api_key->empty() && !keys::is_mask(*api_key) && !record_key) {
        log::info(TARGET, "🔑 API key provided, saving...");
        if (auto saved = SettingsRepository::save_api_key(pool, *services.secrets, provider, *api_key);
            !saved) {
            return logged_failure(saved.error(), "❌ Failed to save API key");
        }
    }
    if (auto saved = SettingsRepository::save_model_config(pool, provider, model, whisper_model, endpoint);
        !saved) {
        return logged_failure(saved.error(), "❌ Failed to save model config to database");
    }
    // Reached only when the saves have succeeded; a failed save returns earlier and leaves the
    // running server alone. The default hook returns at once, so the answer does not wait for the
    // shutdown.
    services.shutdown_sidecar_gracefully();
    log::info(TARGET, "✅ Successfully saved model configuration to database");
    return success("Model configuration saved successfully");
}

expected<std::string, std::string> api_get_api_key(state::AppState& state, platform::SecretStore& secrets,
                                                   const std::string& provider, const OptionalText&) {
    log::info(TARGET, "api_get_api_key called (native) for provider '{}'", provider);
    auto key = SettingsRepository::get_api_key(state.db_manager.pool(), secrets, provider);
    if (!key) {
        return logged_failure(key.error(), fmt::format("Failed to get API key for provider '{}'", provider));
    }
    log::info(TARGET, "Successfully retrieved API key for provider '{}'.", provider);
    // The caller gets the mask and not the key. An empty text stands for no key, which keeps the
    // answer a plain string.
    return keys::masked(*key).value_or("");
}

// Works like the model config read, except that a missing row is answered with defaults, so the
// caller gets a usable config in either case.
expected<TranscriptConfig, std::string> api_get_transcript_config(state::AppState& state,
                                                                  platform::SecretStore& secrets,
                                                                  const OptionalText&) {
    log::info(TARGET, "api_get_transcript_config called (native)");
    auto& pool = state.db_manager.pool();
    auto row = SettingsRepository::get_transcript_config(pool);
    if (!row) {
        return logged_failure(row.error(), "Failed to get transcript config");
    }
    if (!*row) {
        log::info(TARGET, "No transcript config found, returning default.");
        // The defaults are answered but not written to the database, and no key is looked up for
        // the default provider.
        return TranscriptConfig{DEFAULT_TRANSCRIPT_PROVIDER, DEFAULT_TRANSCRIPT_MODEL, std::nullopt};
    }
    auto& setting = **row;
    log::info(TARGET, "Found transcript config: provider={}, model={}", setting.provider, setting.model);
    // Transcription keys have their own repository calls, separate from those for the summary
    // providers, even where the provider's name is the same.
    auto key = SettingsRepository::get_transcript_api_key(pool, secrets, setting.provider);
    if (!key) {
        return logged_failure(
            key.error(), fmt::format("Failed to get transcript API key for provider {}", setting.provider));
    }
    log::info(TARGET, "Successfully retrieved transcript config and API key.");
    return TranscriptConfig{std::move(setting.provider), std::move(setting.model), keys::masked(*key)};
}

// Follows the model config save without its endpoint check, its exception for the custom record
// and its server shutdown.
expected<Json, std::string> api_save_transcript_config(state::AppState& state, platform::SecretStore& secrets,
                                                       const std::string& provider, const std::string& model,
                                                       const OptionalText& api_key, const OptionalText&) {
    log::info(TARGET, "api_save_transcript_config called (native) for provider '{}'", provider);
    auto& pool = state.db_manager.pool();
    // The key first: a provider whose key could not be stored is not switched to.
    if (api_key && !api_key->empty() && !keys::is_mask(*api_key)) {
        log::info(TARGET, "API key provided, saving for transcript provider...");
        if (auto saved = SettingsRepository::save_transcript_api_key(pool, secrets, provider, *api_key);
            !saved) {
            return logged_failure(saved.error(), "Failed to save transcript API key");
        }
    }
    // Also reached when no key, an empty one or the mask was sent; then just the provider and
    // model are handed over and no key is saved.
    if (auto saved = SettingsRepository::save_transcript_config(pool, provider, model); !saved) {
        return logged_failure(saved.error(), "Failed to save transcript config");
    }
    log::info(TARGET, "Successfully saved transcript configuration.");
    return success("Transcript configuration saved successfully");
}

expected<std::string, std::string> api_get_transcript_api_key(state::AppState& state,
                                                              platform::SecretStore& secrets,
                                                              const std::string& provider,
                                                              const OptionalText&) {
    log::info(TARGET, "api_get_transcript_api_key called (native) for provider '{}'", provider);
    auto key = SettingsRepository::get_transcript_api_key(state.db_manager.pool(), secrets, provider);
    if (!key) {
        return logged_failure(key.error(),
                              fmt::format("Failed to get transcript API key for provider '{}'", provider));
    }
    log::info(TARGET, "Successfully retrieved transcript API key for provider '{}'.", provider);
    // As with the summary providers' keys, the answer is the mask, or an empty text when there is
    // none.
    return keys::masked(*key).value_or("");
}

}  // namespace qv::api
