#pragma once
// The summary model and transcription settings with their provider keys. Keys live in the secret
// store (through SettingsRepository) and never reach a log line. The two reads are also called
// directly: the recording stop reads the summary model, the recording start the transcription
// settings.
#include <optional>
#include <string>

#include "api/services.hpp"
#include "database/app_state.hpp"
#include "util/expected.hpp"
#include "util/fields.hpp"
#include "util/json.hpp"

namespace qv::api {

using OptionalText = std::optional<std::string>;

struct ModelConfig {
    std::string provider;
    std::string model;
    std::string whisperModel;
    OptionalText apiKey;
    OptionalText ollamaEndpoint;

    QV_FIELDS(ModelConfig, QV_FIELD(provider), QV_FIELD(model), QV_FIELD(whisperModel), QV_FIELD(apiKey),
              QV_FIELD(ollamaEndpoint))
};
// Every key, an absent value as null.
Json to_json(const ModelConfig& config);

struct TranscriptConfig {
    std::string provider;
    std::string model;
    OptionalText apiKey;

    QV_FIELDS(TranscriptConfig, QV_FIELD(provider), QV_FIELD(model), QV_FIELD(apiKey))
};
Json to_json(const TranscriptConfig& config);

// What a read gives when no transcription settings are stored.
inline constexpr const char* DEFAULT_TRANSCRIPT_PROVIDER = "parakeet";
inline constexpr const char* DEFAULT_TRANSCRIPT_MODEL = "parakeet-tdt-0.6b-v3-int8";

// `auth_token` plays no part in any of them.

// None when no settings row exists; an error also when the stored provider has no key slot.
expected<std::optional<ModelConfig>, std::string> api_get_model_config(state::AppState& state,
                                                                       platform::SecretStore& secrets,
                                                                       const OptionalText& auth_token);
// Saves provider, model, Whisper model and the canonical endpoint, then a non-empty key (never for
// "custom-openai"), then shuts the local LLM server down in the background.
expected<Json, std::string> api_save_model_config(state::AppState& state, ApiServices& services,
                                                  const std::string& provider, const std::string& model,
                                                  const std::string& whisper_model,
                                                  const OptionalText& api_key,
                                                  const OptionalText& ollama_endpoint,
                                                  const OptionalText& auth_token);
// The key of the given summary provider, or the empty text.
expected<std::string, std::string> api_get_api_key(state::AppState& state, platform::SecretStore& secrets,
                                                   const std::string& provider,
                                                   const OptionalText& auth_token);

// The stored settings, or the Parakeet default when none are stored.
expected<TranscriptConfig, std::string> api_get_transcript_config(state::AppState& state,
                                                                  platform::SecretStore& secrets,
                                                                  const OptionalText& auth_token);
expected<Json, std::string> api_save_transcript_config(state::AppState& state, platform::SecretStore& secrets,
                                                       const std::string& provider, const std::string& model,
                                                       const OptionalText& api_key,
                                                       const OptionalText& auth_token);
expected<std::string, std::string> api_get_transcript_api_key(state::AppState& state,
                                                              platform::SecretStore& secrets,
                                                              const std::string& provider,
                                                              const OptionalText& auth_token);

}  // namespace qv::api
