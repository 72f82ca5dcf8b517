#pragma once
// SettingsRepository: the summary settings (row '1' of settings) and the transcription settings
// (row '1' of transcript_settings), and where each provider's API key lives. A key the user saves
// goes to the secret store, one item per key slot, and its column is written NULL; a key that an
// earlier release left in a column is still read, and moved into the secret store when it is.
// Provider ids are matched exactly and checked before any statement.
#include <cstdint>
#include <optional>
#include <string>

#include "database/models.hpp"
#include "database/pool.hpp"
#include "platform/secret_store.hpp"
#include "util/fields.hpp"
#include "util/json.hpp"

namespace qv::database::repositories::setting {

// The user's OpenAI-compatible endpoint, stored as JSON text in settings.customOpenAIConfig.
struct CustomOpenAIConfig {
    std::string endpoint;
    std::optional<std::string> apiKey;
    std::string model;
    std::optional<std::uint32_t> maxTokens;
    std::optional<float> temperature;
    std::optional<float> topP;

    QV_FIELDS(CustomOpenAIConfig, QV_FIELD(endpoint), QV_FIELD(apiKey), QV_FIELD(model), QV_FIELD(maxTokens),
              QV_FIELD(temperature), QV_FIELD(topP))
};

Json to_json(const CustomOpenAIConfig& config);
expected<CustomOpenAIConfig, std::string> custom_openai_config_from_json(const Json& value);

// The secret-store slot of each key: "<table>.<column>", and the custom endpoint's.
std::optional<std::string> summary_key_slot(const std::string& provider);
std::optional<std::string> transcript_key_slot(const std::string& provider);
inline constexpr const char* CUSTOM_OPENAI_KEY_SLOT = "settings.customOpenAIConfig.apiKey";

using platform::SecretStore;

struct SettingsRepository {
    static expected<std::optional<models::Setting>, DbError> get_model_config(Pool& pool);
    static expected<void, DbError> save_model_config(Pool& pool, const std::string& provider,
                                                     const std::string& model,
                                                     const std::string& whisper_model,
                                                     const std::optional<std::string>& ollama_endpoint);

    // The key of a summary provider: none for "builtin-ai" and when there is no settings row, the
    // empty text when no key is stored.
    static expected<std::optional<std::string>, DbError> get_api_key(Pool& pool, SecretStore& secrets,
                                                                     const std::string& provider);
    // Stores the key in the secret store and leaves its column NULL; fails, writing nothing, when
    // the secret store cannot hold it.
    static expected<void, DbError> save_api_key(Pool& pool, SecretStore& secrets, const std::string& provider,
                                                const std::string& api_key);

    static expected<std::optional<CustomOpenAIConfig>, DbError> get_custom_openai_config(
        Pool& pool, SecretStore& secrets);
    static expected<void, DbError> save_custom_openai_config(Pool& pool, SecretStore& secrets,
                                                             const CustomOpenAIConfig& config);

    static expected<void, DbError> save_transcript_config(Pool& pool, const std::string& provider,
                                                          const std::string& model);
    // The first transcript_settings row, or none when the table is empty.
    static expected<std::optional<models::TranscriptSetting>, DbError> get_transcript_config(Pool& pool);
    static expected<std::optional<std::string>, DbError> get_transcript_api_key(Pool& pool,
                                                                                SecretStore& secrets,
                                                                                const std::string& provider);
    // "parakeet" needs no key: nothing is stored, and that counts as success.
    static expected<void, DbError> save_transcript_api_key(Pool& pool, SecretStore& secrets,
                                                           const std::string& provider,
                                                           const std::string& api_key);
};

}  // namespace qv::database::repositories::setting
