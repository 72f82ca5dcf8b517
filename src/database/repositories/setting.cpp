#include "database/repositories/setting.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "database/repositories/common.hpp"
#include "util/log.hpp"

namespace qv::database::repositories::setting {
namespace {

constexpr const char* TARGET = "app_lib::database::repositories::setting";

struct Slot {
    const char* provider;
    const char* column;
};
constexpr std::array<Slot, 5> SUMMARY_KEYS = {{{"groq", "groqApiKey"},
                                               {"openai", "openaiApiKey"},
                                               {"ollama", "ollamaApiKey"},
                                               {"claude", "anthropicApiKey"},
                                               {"openrouter", "openRouterApiKey"}}};
constexpr std::array<Slot, 5> TRANSCRIPT_KEYS = {{{"groq", "groqApiKey"},
                                                  {"openai", "openaiApiKey"},
                                                  {"deepgram", "deepgramApiKey"},
                                                  {"elevenLabs", "elevenLabsApiKey"},
                                                  {"localWhisper", "whisperApiKey"}}};

template <std::size_t N>
const char* column_of(const std::array<Slot, N>& table, const std::string& provider) {
    for (const auto& s : table)
        if (provider == s.provider) return s.column;
    return nullptr;
}

DbError invalid_provider(const std::string& provider) {
    return DbError::invalid_data("Invalid provider: " + provider);
}

DbError secret_failure(const std::string& why) {
    return DbError::secret_store("The API key could not be stored in the system's secret store (" + why +
                                 ")");
}

// The key of one slot: the secret store's item first, else the column of row '1' (NULL reads as the
// empty text, no row as none). A key found only in the column is moved into the secret store and
// the column cleared, unless it changed meanwhile.
expected<std::optional<std::string>, DbError> lookup_key(Pool& pool, SecretStore& secrets, const char* table,
                                                         const char* column) {
    const std::string slot = fmt::format("{}.{}", table, column);
    auto item = secrets.get(slot);
    if (item && *item) return *item;
    if (!item) log::warn(TARGET, "Secret store lookup failed for {}: {}", slot, item.error());

    auto conn = pool.acquire();
    if (!conn) return unexpected(conn.error());
    std::optional<std::string> stored;
    {
        // The column name comes only from the fixed provider tables.
        auto st =
            conn->get().prepare(fmt::format("SELECT \"{}\" FROM {} WHERE id = '1' LIMIT 1", column, table));
        if (!st) return unexpected(st.error());
        auto r = st->step();
        if (!r) return unexpected(r.error());
        if (!*r) return std::optional<std::string>{};
        auto v = read_optional_text(st->row(), column);
        if (!v) return unexpected(v.error());
        stored = *v ? std::move(**v) : std::string();
    }
    if (item && !stored->empty()) {
        if (auto moved = secrets.set(slot, *stored); moved) {
            auto cleared = execute(conn->get(),
                                   fmt::format("UPDATE {} SET \"{}\" = NULL WHERE id = '1' AND \"{}\" = ?",
                                               table, column, column),
                                   *stored);
            if (cleared)
                log::info(TARGET, "Moved the stored key of {} into the secret store", slot);
            else
                log::warn(TARGET, "Could not clear the stored key of {}: {}", slot,
                          cleared.error().to_string());
        } else {
            log::warn(TARGET, "Could not move the stored key of {} into the secret store: {}", slot,
                      moved.error());
        }
    }
    return stored;
}

}  // namespace

Json to_json(const CustomOpenAIConfig& c) { return fields::to_json(c); }

expected<CustomOpenAIConfig, std::string> custom_openai_config_from_json(const Json& v) {
    return fields::read<CustomOpenAIConfig>(v, {"struct CustomOpenAIConfig", false});
}

std::optional<std::string> summary_key_slot(const std::string& provider) {
    if (provider == "custom-openai") return std::string(CUSTOM_OPENAI_KEY_SLOT);
    if (const char* c = column_of(SUMMARY_KEYS, provider)) return fmt::format("settings.{}", c);
    return std::nullopt;
}

std::optional<std::string> transcript_key_slot(const std::string& provider) {
    if (const char* c = column_of(TRANSCRIPT_KEYS, provider)) return fmt::format("transcript_settings.{}", c);
    return std::nullopt;
}

expected<std::optional<models::Setting>, DbError> SettingsRepository::get_model_config(Pool& pool) {
    auto conn = pool.acquire();
    if (!conn) return unexpected(conn.error());
    auto st = conn->get().prepare("SELECT * FROM settings LIMIT 1");
    if (!st) return unexpected(st.error());
    return fetch_optional<models::Setting>(*st);
}

expected<void, DbError> SettingsRepository::save_model_config(
    Pool& pool, const std::string& provider, const std::string& model, const std::string& whisper_model,
    const std::optional<std::string>& ollama_endpoint) {
    auto conn = pool.acquire();
    if (!conn) return unexpected(conn.error());
    auto r = execute(conn->get(),
                     "INSERT INTO settings (id, provider, model, whisperModel, ollamaEndpoint)\n"
                     "            VALUES ('1', $1, $2, $3, $4)\n"
                     "            ON CONFLICT(id) DO UPDATE SET\n"
                     "                provider = excluded.provider,\n"
                     "                model = excluded.model,\n"
                     "                whisperModel = excluded.whisperModel,\n"
                     "                ollamaEndpoint = excluded.ollamaEndpoint",
                     provider, model, whisper_model, ollama_endpoint);
    if (!r) return unexpected(r.error());
    return {};
}

expected<std::optional<std::string>, DbError> SettingsRepository::get_api_key(Pool& pool,
                                                                              SecretStore& secrets,
                                                                              const std::string& provider) {
    if (provider == "builtin-ai") return std::optional<std::string>{};
    if (provider == "custom-openai") {
        auto config = get_custom_openai_config(pool, secrets);
        if (!config) return unexpected(config.error());
        if (!*config) return std::optional<std::string>{};
        return (*config)->apiKey;
    }
    const char* column = column_of(SUMMARY_KEYS, provider);
    if (!column) return unexpected(invalid_provider(provider));
    return lookup_key(pool, secrets, "settings", column);
}

expected<void, DbError> SettingsRepository::save_api_key(Pool& pool, SecretStore& secrets,
                                                         const std::string& provider,
                                                         const std::string& api_key) {
    if (provider == "builtin-ai") return {};
    if (provider == "custom-openai")
        return unexpected(DbError::invalid_data(
            "custom-openai provider should use save_custom_openai_config() instead of save_api_key()"));
    const char* column = column_of(SUMMARY_KEYS, provider);
    if (!column) return unexpected(invalid_provider(provider));
    if (auto s = secrets.set(fmt::format("settings.{}", column), api_key); !s)
        return unexpected(secret_failure(s.error()));
    auto conn = pool.acquire();
    if (!conn) return unexpected(conn.error());
    // The column name comes only from the fixed provider table; the column is written NULL.
    auto r = execute(conn->get(),
                     fmt::format("INSERT INTO settings (id, provider, model, whisperModel, \"{0}\")\n"
                                 "            VALUES ('1', 'openai', 'gpt-4o-2024-11-20', 'large-v3', $1)\n"
                                 "            ON CONFLICT(id) DO UPDATE SET\n"
                                 "                \"{0}\" = $1",
                                 column),
                     nullptr);
    if (!r) return unexpected(r.error());
    return {};
}

expected<std::optional<CustomOpenAIConfig>, DbError> SettingsRepository::get_custom_openai_config(
    Pool& pool, SecretStore& secrets) {
    std::optional<std::string> text;
    {
        auto conn = pool.acquire();
        if (!conn) return unexpected(conn.error());
        auto st = conn->get().prepare(
            "SELECT customOpenAIConfig\n"
            "            FROM settings\n"
            "            WHERE id = '1'\n"
            "            LIMIT 1");
        if (!st) return unexpected(st.error());
        auto r = st->step();
        if (!r) return unexpected(r.error());
        if (!*r) return std::optional<CustomOpenAIConfig>{};
        auto v = read_optional_text(st->row(), "customOpenAIConfig");
        if (!v) return unexpected(v.error());
        text = std::move(*v);
    }
    if (!text) return std::optional<CustomOpenAIConfig>{};
    auto parsed = json::parse_strict(*text);
    if (!parsed)
        return unexpected(DbError::invalid_data("Invalid JSON in customOpenAIConfig: " + parsed.error()));
    auto config = custom_openai_config_from_json(*parsed);
    if (!config)
        return unexpected(DbError::invalid_data("Invalid JSON in customOpenAIConfig: " + config.error()));
    auto item = secrets.get(CUSTOM_OPENAI_KEY_SLOT);
    if (item && *item) {
        config->apiKey = **item;
    } else if (!item) {
        log::warn(TARGET, "Secret store lookup failed for {}: {}", CUSTOM_OPENAI_KEY_SLOT, item.error());
    } else if (config->apiKey && !config->apiKey->empty()) {
        // A key an earlier release kept in the JSON moves into the secret store; the stored JSON
        // loses it only once the store holds it, and only if it did not change meanwhile.
        if (auto moved = secrets.set(CUSTOM_OPENAI_KEY_SLOT, *config->apiKey); moved) {
            CustomOpenAIConfig without_key = *config;
            without_key.apiKey.reset();
            auto conn = pool.acquire();
            auto cleared = conn ? execute(conn->get(),
                                          "UPDATE settings SET customOpenAIConfig = ? WHERE id = '1' AND "
                                          "customOpenAIConfig = ?",
                                          json::dump(to_json(without_key)), *text)
                                : expected<std::uint64_t, DbError>(unexpected(conn.error()));
            if (cleared)
                log::info(TARGET, "Moved the stored key of {} into the secret store", CUSTOM_OPENAI_KEY_SLOT);
            else
                log::warn(TARGET, "Could not clear the stored key of {}: {}", CUSTOM_OPENAI_KEY_SLOT,
                          cleared.error().to_string());
        } else {
            log::warn(TARGET, "Could not move the stored key of {} into the secret store: {}",
                      CUSTOM_OPENAI_KEY_SLOT, moved.error());
        }
    }
    return std::optional<CustomOpenAIConfig>(std::move(*config));
}

expected<void, DbError> SettingsRepository::save_custom_openai_config(Pool& pool, SecretStore& secrets,
                                                                      const CustomOpenAIConfig& config) {
    if (config.apiKey) {
        if (auto s = secrets.set(CUSTOM_OPENAI_KEY_SLOT, *config.apiKey); !s)
            return unexpected(secret_failure(s.error()));
    }
    CustomOpenAIConfig without_key = config;
    without_key.apiKey.reset();
    std::string text;
    try {
        text = json::dump(to_json(without_key));
    } catch (const std::exception& e) {
        return unexpected(
            DbError::invalid_data(std::string("Failed to serialize config to JSON: ") + e.what()));
    }
    auto conn = pool.acquire();
    if (!conn) return unexpected(conn.error());
    auto r = execute(conn->get(),
                     "INSERT INTO settings (id, provider, model, whisperModel, customOpenAIConfig)\n"
                     "            VALUES ('1', 'custom-openai', $1, 'large-v3', $2)\n"
                     "            ON CONFLICT(id) DO UPDATE SET\n"
                     "                customOpenAIConfig = excluded.customOpenAIConfig",
                     config.model, text);
    if (!r) return unexpected(r.error());
    return {};
}

expected<void, DbError> SettingsRepository::save_transcript_config(Pool& pool, const std::string& provider,
                                                                   const std::string& model) {
    auto conn = pool.acquire();
    if (!conn) return unexpected(conn.error());
    auto r = execute(conn->get(),
                     "INSERT INTO transcript_settings (id, provider, model)\n"
                     "            VALUES ('1', $1, $2)\n"
                     "            ON CONFLICT(id) DO UPDATE SET\n"
                     "                provider = excluded.provider,\n"
                     "                model = excluded.model",
                     provider, model);
    if (!r) return unexpected(r.error());
    return {};
}

expected<std::optional<models::TranscriptSetting>, DbError> SettingsRepository::get_transcript_config(
    Pool& pool) {
    auto conn = pool.acquire();
    if (!conn) return unexpected(conn.error());
    auto st = conn->get().prepare("SELECT * FROM transcript_settings LIMIT 1");
    if (!st) return unexpected(st.error());
    return fetch_optional<models::TranscriptSetting>(*st);
}

expected<std::optional<std::string>, DbError> SettingsRepository::get_transcript_api_key(
    Pool& pool, SecretStore& secrets, const std::string& provider) {
    if (provider == "parakeet") return std::optional<std::string>{};
    const char* column = column_of(TRANSCRIPT_KEYS, provider);
    if (!column) return unexpected(invalid_provider(provider));
    return lookup_key(pool, secrets, "transcript_settings", column);
}

expected<void, DbError> SettingsRepository::save_transcript_api_key(Pool& pool, SecretStore& secrets,
                                                                    const std::string& provider,
                                                                    const std::string& api_key) {
    if (provider == "parakeet") return {};
    const char* column = column_of(TRANSCRIPT_KEYS, provider);
    if (!column) return unexpected(invalid_provider(provider));
    if (auto s = secrets.set(fmt::format("transcript_settings.{}", column), api_key); !s)
        return unexpected(secret_failure(s.error()));
    auto conn = pool.acquire();
    if (!conn) return unexpected(conn.error());
    auto r = execute(conn->get(),
                     fmt::format("INSERT INTO transcript_settings (id, provider, model, \"{0}\")\n"
                                 "            VALUES ('1', 'parakeet', 'parakeet-tdt-0.6b-v3-int8', $1)\n"
                                 "            ON CONFLICT(id) DO UPDATE SET\n"
                                 "                \"{0}\" = $1",
                                 column),
                     nullptr);
    if (!r) return unexpected(r.error());
    return {};
}

}  // namespace qv::database::repositories::setting
