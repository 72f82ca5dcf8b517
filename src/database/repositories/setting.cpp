/*
 * Reads and writes the summary and transcription settings, kept in row '1' of settings and
 * transcript_settings, and keeps the API keys that go with them in the secret store. Provider
 * names are first resolved through the llm_providers tables, which decide whether a key belongs to
 * a column slot, to the custom OpenAI record or to nothing. Saving a key writes the store first
 * and then nulls the column; reading asks the store first and falls back to the database, moving a
 * key found there into the store. The custom OpenAI record is stored as JSON without its key, and
 * the two are joined again on reading.
 */
#include "database/repositories/setting.hpp"

#include <fmt/format.h>

#include <utility>

#include "database/repositories/common.hpp"
#include "util/llm_providers.hpp"
#include "util/log.hpp"

namespace qv::database::repositories::setting {
namespace {

constexpr const char* TARGET = "app_lib::database::repositories::setting";

using llm_providers::KeySlot;

// The settings column of a summary provider's key; null for a provider without one, or unknown.
const std::string_view* summary_key_column(const std::string& provider) {
    // The result points into the provider's table entry, not at a copy. Null covers keyless,
    // custom-record and unknown providers alike, so callers that must tell these apart look at the
    // entry's `key` first.
    const auto* p = llm_providers::find(provider);
    return p && p->key == KeySlot::SettingsColumn ? &p->key_column : nullptr;
}

// The transcript_settings column of a transcription provider's key; null for one without a key.
const std::string_view* transcript_key_column(const std::string& provider) {
    // An entry with an empty column is a known provider that needs no key. It gives the same null
    // as an unknown one, which is why the transcript key methods of SettingsRepository look the
    // entry up themselves.
    const auto* k = llm_providers::find_transcript_key(provider);
    return k && !k->column.empty() ? &k->column : nullptr;
}

DbError invalid_provider(const std::string& provider) {
    return DbError::invalid_data("Invalid provider: " + provider);
}

// The secret store reports failures as plain text; this wraps them so that the repository methods
// return one error type.
DbError secret_failure(const std::string& why) {
    return DbError::secret_store("The API key could not be stored in the system's secret store (" + why +
                                 ")");
}

// Moves a key found stored in the clear into the secret store under `slot`; `clear()` then takes it
// out of the database. Every failure is logged and leaves the stored key where it is.
template <class Clear>
void move_into_secret_store(SecretStore& secrets, const std::string& slot, const std::string& key,
                            Clear clear) {
    // The store must hold the key before `clear()` runs: a failure between the two steps then
    // leaves the key in both places instead of in neither.
    if (auto moved = secrets.set(slot, key); moved) {
        auto cleared = clear();
        if (cleared)
            log::info(TARGET, "Moved the stored key of {} into the secret store", slot);
        else
            log::warn(TARGET, "Could not clear the stored key of {}: {}", slot, cleared.error().to_string());
    } else {
        log::warn(TARGET, "Could not move the stored key of {} into the secret store: {}", slot,
                  moved.error());
    }
}

// Keeps `api_key` in the secret store under "<table>.<column>" and leaves the column NULL in row '1',
// made with `columns` set to `values` when there is none. The column name comes only from the fixed
// provider tables (util/llm_providers.hpp).
expected<void, DbError> store_key(Pool& pool, SecretStore& secrets, const char* table,
                                  std::string_view column, const char* columns, const char* values,
                                  const std::string& api_key) {
    // When the store refuses the key, the function returns before the database is touched, so the
    // earlier column value stays as it was.
    if (auto s = secrets.set(fmt::format("{}.{}", table, column), api_key); !s)
        return unexpected(secret_failure(s.error()));
    // Placeholder {2} is the key column and $1, bound once to NULL, serves both the insert and the
    // update. For transcript_settings the insert lists id, provider, model and the key column,
    // with values '1', 'parakeet', the default model and NULL. An existing row changes in the key
    // column alone, so its provider and model survive.
    auto r = execute(pool,
                     fmt::format("INSERT INTO {0} ({1}, \"{2}\")\n"
                                 "            VALUES ({3}, $1)\n"
                                 "            ON CONFLICT(id) DO UPDATE SET\n"
                                 "                \"{2}\" = $1",
                                 table, columns, column, values),
                     nullptr);
    if (!r) return unexpected(r.error());
    return {};
}

// The key of one slot: the secret store's item first, else the column of row '1' (NULL reads as the
// empty text, no row as none). A key found only in the column is moved into the secret store and
// the column cleared, unless it changed meanwhile.
expected<std::optional<std::string>, DbError> lookup_key(Pool& pool, SecretStore& secrets, const char* table,
                                                         std::string_view column) {
    // This "<table>.<column>" text must stay the same as in store_key, summary_key_slot and
    // transcript_key_slot; if one of them differed, a stored key would no longer be found under
    // its name.
    const std::string slot = fmt::format("{}.{}", table, column);
    auto item = secrets.get(slot);
    // The result has two layers: the outer one says whether the store could be asked, the inner
    // one whether it has an item. A present item wins over the column, even when its text is
    // empty.
    if (item && *item) return *item;
    // A failing store does not end the lookup, so a key still held in the column can be used
    // without it.
    if (!item) log::warn(TARGET, "Secret store lookup failed for {}: {}", slot, item.error());

    auto conn = pool.acquire();
    if (!conn) return unexpected(conn.error());
    // The block below ends the SELECT statement before the UPDATE runs on the same connection.
    std::optional<std::string> stored;
    {
        // The column name comes only from the fixed provider tables.
        auto st =
            conn->get().prepare(fmt::format("SELECT \"{}\" FROM {} WHERE id = '1' LIMIT 1", column, table));
        if (!st) return unexpected(st.error());
        auto r = st->step();
        if (!r) return unexpected(r.error());
        // No row gives an empty optional, while a row with NULL gives an empty string further
        // down. Callers can thus tell "nothing saved yet" from "row there, no key in the column".
        if (!*r) return std::optional<std::string>{};
        auto v = read_optional_text(st->row(), column);
        if (!v) return unexpected(v.error());
        stored = *v ? std::move(**v) : std::string();
    }
    // The move happens only when the store answered that it has no item. After a failed lookup it
    // might hold a key that could not be read, and setting the slot would overwrite it.
    if (item && !stored->empty()) {
        // The lambda runs inside the call, so its references to `conn` and `stored` stay valid.
        // Comparing the column with the value read above keeps the UPDATE from wiping a key that
        // was saved in between.
        move_into_secret_store(secrets, slot, *stored, [&] {
            return execute(conn->get(),
                           fmt::format("UPDATE {} SET \"{}\" = NULL WHERE id = '1' AND \"{}\" = ?", table,
                                       column, column),
                           *stored);
        });
    }
    // The key found is returned whether or not the move worked, so a failed move does not show in
    // the result.
    return stored;
}

}  // namespace

Json to_json(const CustomOpenAIConfig& c) { return fields::to_json(c); }

expected<CustomOpenAIConfig, std::string> custom_openai_config_from_json(const Json& v) {
    return fields::read<CustomOpenAIConfig>(v, {"struct CustomOpenAIConfig", false});
}

// Names the store item that holds a provider's key. The custom record is checked first because it
// has a slot of its own and no column; a keyless or unknown provider gives nullopt.
std::optional<std::string> summary_key_slot(const std::string& provider) {
    const auto* p = llm_providers::find(provider);
    if (p && p->key == KeySlot::CustomRecord) return std::string(CUSTOM_OPENAI_KEY_SLOT);
    if (const auto* c = summary_key_column(provider)) return fmt::format("settings.{}", *c);
    return std::nullopt;
}

std::optional<std::string> transcript_key_slot(const std::string& provider) {
    if (const auto* c = transcript_key_column(provider)) return fmt::format("transcript_settings.{}", *c);
    return std::nullopt;
}

// There is no WHERE because the inserts into settings here all use id '1', so they never make a
// second row.
expected<std::optional<models::Setting>, DbError> SettingsRepository::get_model_config(Pool& pool) {
    return query_optional<models::Setting>(pool, "SELECT * FROM settings LIMIT 1");
}

expected<void, DbError> SettingsRepository::save_model_config(
    Pool& pool, const std::string& provider, const std::string& model, const std::string& whisper_model,
    const std::optional<std::string>& ollama_endpoint) {
    // On conflict only the four named columns change, so the key columns and customOpenAIConfig of
    // the row are kept. An absent endpoint also replaces the stored one instead of leaving it.
    auto r = execute(pool,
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
    const auto* p = llm_providers::find(provider);
    // Keyless providers must be answered before the column check, since summary_key_column gives
    // null for them as well and they would end as an invalid provider.
    if (p && p->key == KeySlot::None) return std::optional<std::string>{};
    if (p && p->key == KeySlot::CustomRecord) {
        // Reading the whole record also brings its side effect: a key still inside the JSON is
        // moved into the store on the way.
        auto config = get_custom_openai_config(pool, secrets);
        if (!config) return unexpected(config.error());
        if (!*config) return std::optional<std::string>{};
        return (*config)->apiKey;
    }
    const auto* column = summary_key_column(provider);
    if (!column) return unexpected(invalid_provider(provider));
    return lookup_key(pool, secrets, "settings", *column);
}

expected<void, DbError> SettingsRepository::save_api_key(Pool& pool, SecretStore& secrets,
                                                         const std::string& provider,
                                                         const std::string& api_key) {
    const auto* p = llm_providers::find(provider);
    // Saving a key for a keyless provider succeeds and stores nothing, so callers need not single
    // these providers out.
    if (p && p->key == KeySlot::None) return {};
    if (p && p->key == KeySlot::CustomRecord)
        return unexpected(DbError::invalid_data(fmt::format(
            "{} provider should use save_custom_openai_config() instead of save_api_key()", provider)));
    const auto* column = summary_key_column(provider);
    if (!column) return unexpected(invalid_provider(provider));
    // The provider and model values fill a new row only; when row '1' exists, the saved choice is
    // left alone.
    return store_key(pool, secrets, "settings", *column, "id, provider, model, whisperModel",
                     "'1', 'openai', 'gpt-4o-2024-11-20', 'large-v3'", api_key);
}

expected<std::optional<CustomOpenAIConfig>, DbError> SettingsRepository::get_custom_openai_config(
    Pool& pool, SecretStore& secrets) {
    // The connection lives only in the block below, so it is given up before the store is asked
    // and before the move further down acquires its own. Holding it across that second acquire
    // could leave a small pool waiting on itself.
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
    // A NULL column counts as no configuration, just like a missing row, whereas text that does
    // not parse or does not fit the record is an error.
    if (!text) return std::optional<CustomOpenAIConfig>{};
    auto parsed = json::parse_strict(*text);
    if (!parsed)
        return unexpected(DbError::invalid_data("Invalid JSON in customOpenAIConfig: " + parsed.error()));
    auto config = custom_openai_config_from_json(*parsed);
    if (!config)
        return unexpected(DbError::invalid_data("Invalid JSON in customOpenAIConfig: " + config.error()));
    // The store's key overrides one found in the JSON. If the store cannot be asked, the record is
    // still returned with whatever key its JSON holds.
    auto item = secrets.get(CUSTOM_OPENAI_KEY_SLOT);
    if (item && *item) {
        config->apiKey = **item;
    } else if (!item) {
        log::warn(TARGET, "Secret store lookup failed for {}: {}", CUSTOM_OPENAI_KEY_SLOT, item.error());
    } else if (config->apiKey && !config->apiKey->empty()) {
        // A key an earlier release kept in the JSON moves into the secret store; the stored JSON
        // loses it only once the store holds it, and only if it did not change meanwhile.
        move_into_secret_store(secrets, CUSTOM_OPENAI_KEY_SLOT, *config->apiKey, [&] {
            // The key is dropped from a copy, so the record returned to the caller still has it.
            // The UPDATE compares the entire old JSON text, so a record saved in the meantime is
            // not replaced by this older one.
            CustomOpenAIConfig without_key = *config;
            without_key.apiKey.reset();
            auto conn = pool.acquire();
            // The type is spelled out because both returns of the lambda must have the same type
            // for it to be deduced.
            if (!conn) return expected<std::uint64_t, DbError>(unexpected(conn.error()));
            return execute(
                conn->get(),
                "UPDATE settings SET customOpenAIConfig = ? WHERE id = '1' AND customOpenAIConfig = ?",
                json::dump(to_json(without_key)), *text);
        });
    }
    return std::optional<CustomOpenAIConfig>(std::move(*config));
}

expected<void, DbError> SettingsRepository::save_custom_openai_config(Pool& pool, SecretStore& secrets,
                                                                      const CustomOpenAIConfig& config) {
    // The record's key replaces the stored one; a record without a key leaves none behind, so a key
    // never outlives the endpoint it was given for. The item as it was comes back if the row cannot
    // be written.
    auto previous = secrets.get(CUSTOM_OPENAI_KEY_SLOT);
    // A key that is present but empty is still set as an item; only an absent one leads to
    // removal. A failed set ends the save before the row is written, while a failed removal is
    // just logged.
    if (config.apiKey) {
        if (auto s = secrets.set(CUSTOM_OPENAI_KEY_SLOT, *config.apiKey); !s)
            return unexpected(secret_failure(s.error()));
    } else if (auto removed = secrets.remove(CUSTOM_OPENAI_KEY_SLOT); !removed) {
        // Without a secret service no key can be read either; the record itself needs none.
        log::warn(TARGET, "Could not remove the stored key of {}: {}", CUSTOM_OPENAI_KEY_SLOT,
                  removed.error());
    }
    // Undoes the change to the store when a later step fails. With item A stored before and B in
    // the new record, a failed write sets A again; with no item before, B is removed. If the
    // earlier item could not be read, its state is unknown and nothing is touched.
    auto restore = [&] {
        if (!previous) return;
        auto back = *previous ? secrets.set(CUSTOM_OPENAI_KEY_SLOT, **previous)
                              : secrets.remove(CUSTOM_OPENAI_KEY_SLOT);
        if (!back)
            log::warn(TARGET, "Could not put back the earlier item of {}: {}", CUSTOM_OPENAI_KEY_SLOT,
                      back.error());
    };
    // The row gets a copy without the key, so the key itself goes to the secret store alone.
    CustomOpenAIConfig without_key = config;
    without_key.apiKey.reset();
    std::string text;
    // An exception leaving here would skip `restore` and leave the store with a key whose record
    // was never saved, so it is caught and turned into an error.
    try {
        text = json::dump(to_json(without_key));
    } catch (const std::exception& e) {
        restore();
        return unexpected(
            DbError::invalid_data(std::string("Failed to serialize config to JSON: ") + e.what()));
    }
    // Only a new row takes 'custom-openai' and the record's model as its choice. In an existing
    // row just the JSON is replaced, so saving the record does not switch the selected provider.
    auto r = execute(pool,
                     "INSERT INTO settings (id, provider, model, whisperModel, customOpenAIConfig)\n"
                     "            VALUES ('1', 'custom-openai', $1, 'large-v3', $2)\n"
                     "            ON CONFLICT(id) DO UPDATE SET\n"
                     "                customOpenAIConfig = excluded.customOpenAIConfig",
                     config.model, text);
    if (!r) {
        restore();
        return unexpected(r.error());
    }
    return {};
}

expected<void, DbError> SettingsRepository::save_transcript_config(Pool& pool, const std::string& provider,
                                                                   const std::string& model) {
    // The update names provider and model only, so the key columns of the row stay untouched.
    auto r = execute(pool,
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
    return query_optional<models::TranscriptSetting>(pool, "SELECT * FROM transcript_settings LIMIT 1");
}

expected<std::optional<std::string>, DbError> SettingsRepository::get_transcript_api_key(
    Pool& pool, SecretStore& secrets, const std::string& provider) {
    const auto* key = llm_providers::find_transcript_key(provider);
    // An unknown provider is an error, but a known one with an empty column is answered with no
    // key.
    if (!key) return unexpected(invalid_provider(provider));
    if (key->column.empty()) return std::optional<std::string>{};
    return lookup_key(pool, secrets, "transcript_settings", key->column);
}

expected<void, DbError> SettingsRepository::save_transcript_api_key(Pool& pool, SecretStore& secrets,
                                                                    const std::string& provider,
                                                                    const std::string& api_key) {
    const auto* key = llm_providers::find_transcript_key(provider);
    if (!key) return unexpected(invalid_provider(provider));
    // As with summary keys, a provider that needs no key reports success and nothing is stored.
    if (key->column.empty()) return {};
    return store_key(pool, secrets, "transcript_settings", key->column, "id, provider, model",
                     "'1', 'parakeet', 'parakeet-tdt-0.6b-v3-int8'", api_key);
}

}  // namespace qv::database::repositories::setting
