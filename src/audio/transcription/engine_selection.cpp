#include "audio/transcription/engine_selection.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

#include "audio/session/registry.hpp"
#include "util/log.hpp"

namespace qv::audio::transcription {

namespace {

constexpr const char* T = SELECTION_LOG_TARGET;
using Outcome = TranscriptConfigRead::Outcome;

TranscriptConfig default_config() { return {DEFAULT_PROVIDER, DEFAULT_PARAKEET_MODEL}; }

// The first read of both operations: the configuration, or the default after logging why.
TranscriptConfig read_or_default(const EngineSelection& s, const char* found_line) {
    auto read = s.config->read();
    switch (read.outcome) {
        case Outcome::Config:
            qv::log::info(T, fmt::runtime(found_line), read.config.provider, read.config.model);
            return read.config;
        case Outcome::None:
            qv::log::info(T, "📝 No transcript config found, defaulting to parakeet");
            return default_config();
        case Outcome::Failure:
            qv::log::warn(T, "⚠️ Failed to get transcript config: {}, defaulting to parakeet",
                          read.message);
            return default_config();
    }
    return default_config();
}

std::vector<LocalModel> available(const std::vector<LocalModel>& models) {
    std::vector<LocalModel> out;
    for (const auto& m : models)
        if (m.status == LocalModel::Status::Available) out.push_back(m);
    return out;
}

bool contains(const std::vector<LocalModel>& models, const std::string& name) {
    for (const auto& m : models)
        if (m.name == name) return true;
    return false;
}

// How one engine's model check words its reading of the configuration.
struct ConfiguredModelLines {
    const char* read_failed;  // {} the reason
    const char* none_found;
    const char* using_model;     // {} the model
    const char* other_provider;  // {} the provider
};

// The model the configuration names for the engine of `kind`; none (after saying why) when the
// configuration cannot be read, is missing, names another provider or names no model.
std::optional<std::string> configured_model(const EngineSelection& s, providers::ProviderKind kind,
                                            const ConfiguredModelLines& lines) {
    auto read = s.config->read();
    switch (read.outcome) {
        case Outcome::Failure:
            qv::log::warn(T, fmt::runtime(lines.read_failed), read.message);
            return std::nullopt;
        case Outcome::None:
            qv::log::info(T, fmt::runtime(lines.none_found));
            return std::nullopt;
        case Outcome::Config:
            qv::log::info(T, "Got transcript config from API - provider: {}, model: {}", read.config.provider,
                          read.config.model);
            if (providers::provider_kind(read.config.provider) == kind && !read.config.model.empty()) {
                qv::log::info(T, fmt::runtime(lines.using_model), read.config.model);
                return read.config.model;
            }
            qv::log::info(T, fmt::runtime(lines.other_provider), read.config.provider);
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

qv::expected<void, std::string> validate_transcription_model_ready(const EngineSelection& s) {
    auto config = read_or_default(s, "📝 Found transcript config - provider: {}, model: {}");
    const providers::ProviderKind kind = providers::provider_kind(config.provider);
    if (kind == providers::ProviderKind::LocalWhisper) {
        qv::log::info(T, "🔍 Validating Whisper model...");
        if (auto init = s.slots->whisper_init(); !init) {
            qv::log::warn(T, "❌ Failed to initialize Whisper engine: {}", init.error());
            return qv::unexpected(fmt::format("Failed to initialize speech recognition: {}", init.error()));
        }
        auto model = whisper_validate_model_ready_with_config(s);
        if (!model) {
            qv::log::warn(T, "❌ Whisper model validation failed: {}", model.error());
            return qv::unexpected(model.error());
        }
        qv::log::info(T, "✅ Whisper model validation successful: {} is ready", *model);
        return {};
    }
    if (kind == providers::ProviderKind::Parakeet) {
        qv::log::info(T, "🔍 Validating Parakeet model...");
        if (auto init = s.slots->parakeet_init(); !init) {
            qv::log::warn(T, "❌ Failed to initialize Parakeet engine: {}", init.error());
            return qv::unexpected(
                fmt::format("Failed to initialize Parakeet speech recognition: {}", init.error()));
        }
        auto model = parakeet_validate_model_ready_with_config(s);
        if (!model) {
            qv::log::warn(T, "❌ Parakeet model validation failed: {}", model.error());
            return qv::unexpected(model.error());
        }
        qv::log::info(T, "✅ Parakeet model validation successful: {} is ready", *model);
        return {};
    }
    qv::log::warn(T, "❌ Unsupported transcription provider for local recording: {}", config.provider);
    return qv::unexpected(
        fmt::format("Provider '{}' is not supported for local transcription. Please select '{}' or '{}'.",
                    config.provider, providers::LOCAL_WHISPER, providers::PARAKEET));
}

qv::expected<std::string, std::string> whisper_validate_model_ready_with_config(const EngineSelection& s) {
    auto engine = s.slots->whisper_engine();
    if (!engine) return qv::unexpected(std::string("Whisper engine not initialized"));
    if (engine->is_model_loaded()) {
        if (auto name = engine->get_current_model()) {
            qv::log::info(T, "Model already loaded: {}", *name);
            return *name;
        }
    }
    const std::optional<std::string> configured = configured_model(
        s, providers::ProviderKind::LocalWhisper,
        {"Failed to get transcript config from API: {}, will auto-select model",
         "No transcript config found in API, will auto-select model", "Using user's configured model: {}",
         "API config uses non-local provider ({}) or empty model, will auto-select"});
    auto discovered = engine->discover_models();
    if (!discovered) return qv::unexpected(fmt::format("Failed to discover models: {}", discovered.error()));
    auto candidates = available(*discovered);
    if (candidates.empty())
        return qv::unexpected(
            std::string("No Whisper models are available. Please download a model to enable transcription."));
    std::string chosen;
    if (configured && contains(candidates, *configured)) {
        qv::log::info(T, "Loading user's configured model: {}", *configured);
        chosen = *configured;
    } else if (configured) {
        qv::log::warn(T, "Configured model '{}' not found, falling back to first available: {}", *configured,
                      candidates.front().name);
        chosen = candidates.front().name;
    } else {
        qv::log::info(T, "No configured model, loading first available: {}", candidates.front().name);
        chosen = candidates.front().name;
    }
    // The load runs on while the recording starts; the chunk worker waits for it.
    if (auto loaded = engine->begin_load_model(chosen); !loaded)
        return qv::unexpected(fmt::format("Failed to load model {}: {}", chosen, loaded.error()));
    return chosen;
}

qv::expected<std::string, std::string> parakeet_validate_model_ready_with_config(const EngineSelection& s) {
    auto engine = s.slots->parakeet_engine();
    if (!engine) return qv::unexpected(std::string("Parakeet engine not initialized"));
    if (engine->is_model_loaded()) {
        if (auto name = engine->get_current_model()) {
            qv::log::info(T, "Parakeet model already loaded: {}", *name);
            return *name;
        }
    }
    const std::optional<std::string> configured =
        configured_model(s, providers::ProviderKind::Parakeet,
                         {"Failed to get transcript config from API: {}, will auto-select Parakeet model",
                          "No transcript config found in API, will auto-select Parakeet model",
                          "Using user's configured Parakeet model: {}",
                          "API config uses non-Parakeet provider ({}) or empty model, will auto-select"});
    // Parakeet's discovery does not fail: it reports every catalogue entry with its status.
    auto candidates = available(engine->discover_models());
    if (candidates.empty())
        return qv::unexpected(std::string(
            "No Parakeet models are available. Please download a model to enable fast transcription."));
    auto first_int8 = [&] {
        for (const auto& m : candidates)
            if (m.int8) return m.name;
        return candidates.front().name;
    };
    std::string chosen;
    if (configured && contains(candidates, *configured)) {
        qv::log::info(T, "Loading user's configured Parakeet model: {}", *configured);
        chosen = *configured;
    } else if (configured) {
        qv::log::warn(T,
                      "Configured Parakeet model '{}' not found, falling back to first available int8 model",
                      *configured);
        chosen = first_int8();
    } else {
        qv::log::info(T, "No configured model, loading first available int8 Parakeet model");
        chosen = first_int8();
    }
    if (auto loaded = engine->begin_load_model(chosen); !loaded)
        return qv::unexpected(fmt::format("Failed to load Parakeet model {}: {}", chosen, loaded.error()));
    return chosen;
}

qv::expected<TranscriptionEngine, std::string> get_or_init_transcription_engine(const EngineSelection& s) {
    auto config = read_or_default(s, "📝 Transcript config - provider: {}, model: {}");
    if (providers::provider_kind(config.provider) == providers::ProviderKind::Parakeet) {
        qv::log::info(T, "🦜 Initializing Parakeet transcription engine");
        auto engine = s.slots->parakeet_engine();
        if (!engine)
            return qv::unexpected(
                std::string("Parakeet engine not initialized. This should not happen after validation."));
        if (!engine->is_model_loaded())
            return qv::unexpected(std::string(
                "Parakeet engine initialized but no model loaded. This should not happen after validation."));
        qv::log::info(T, "✅ Parakeet model '{}' already loaded",
                      engine->get_current_model().value_or("unknown"));
        return TranscriptionEngine::parakeet(std::move(engine));
    }
    qv::log::info(T, "🎤 Initializing Whisper transcription engine");
    auto whisper = get_or_init_whisper(s);
    if (!whisper) return qv::unexpected(whisper.error());
    return TranscriptionEngine::whisper(std::move(*whisper));
}

qv::expected<std::shared_ptr<WhisperRecognizer>, std::string> get_or_init_whisper(const EngineSelection& s) {
    if (auto existing = s.slots->whisper_engine()) {
        if (existing->is_model_loaded()) {
            std::string current = existing->get_current_model().value_or("unknown");
            std::optional<std::string> configured;
            auto read = s.config->read();
            switch (read.outcome) {
                case Outcome::Config:
                    qv::log::info(T, "📝 Saved transcript config - provider: {}, model: {}",
                                  read.config.provider, read.config.model);
                    if (providers::provider_kind(read.config.provider) ==
                            providers::ProviderKind::LocalWhisper &&
                        !read.config.model.empty())
                        configured = read.config.model;
                    break;
                case Outcome::None:
                    qv::log::info(T, "📝 No transcript config found in database");
                    break;
                case Outcome::Failure:
                    qv::log::warn(T, "⚠️ Failed to get transcript config: {}", read.message);
                    break;
            }
            if (!configured) {
                qv::log::info(T, "✅ No specific model configured, using currently loaded model: '{}'",
                              current);
                return existing;
            }
            if (*configured == current) {
                qv::log::info(T, "✅ Loaded model '{}' matches saved config, reusing", current);
                return existing;
            }
            qv::log::info(T,
                          "🔄 Loaded model '{}' doesn't match saved config '{}', reloading correct model...",
                          current, *configured);
            (void)existing->unload();
            qv::log::info(T, "📉 Unloaded incorrect model '{}'", current);
        } else {
            qv::log::info(T, "🔄 Whisper engine exists but no model loaded, will load model from config");
        }
    }
    qv::log::info(T, "Initializing Whisper engine");
    if (auto init = s.slots->whisper_init(); !init)
        return qv::unexpected(fmt::format("Failed to initialize Whisper engine: {}", init.error()));
    auto engine = s.slots->whisper_engine();
    if (!engine) return qv::unexpected(std::string("Failed to get initialized engine"));

    std::string to_load;
    auto read = s.config->read();
    switch (read.outcome) {
        case Outcome::Config:
            qv::log::info(T, "Got transcript config from API - provider: {}, model: {}", read.config.provider,
                          read.config.model);
            if (providers::provider_kind(read.config.provider) != providers::ProviderKind::LocalWhisper)
                return qv::unexpected(fmt::format(
                    "Cannot initialize Whisper engine: Config uses '{}' provider. This is a bug in the "
                    "transcription task initialization.",
                    read.config.provider));
            qv::log::info(T, "Using model from API config: {}", read.config.model);
            to_load = read.config.model;
            break;
        case Outcome::None:
            qv::log::info(T, "No transcript config found in API, falling back to 'small'");
            to_load = DEFAULT_WHISPER_MODEL;
            break;
        case Outcome::Failure:
            qv::log::warn(T, "Failed to get transcript config from API: {}, falling back to 'small'",
                          read.message);
            to_load = DEFAULT_WHISPER_MODEL;
            break;
    }
    qv::log::info(T, "Selected model to load: {}", to_load);

    auto discovered = engine->discover_models();
    if (!discovered) return qv::unexpected(fmt::format("Failed to discover models: {}", discovered.error()));
    qv::log::info(T, "Discovered {} models", discovered->size());
    for (const auto& m : *discovered)
        qv::log::info(T, "Model: {} - Status: {} - Path: {}", m.name, m.status_debug, m.path);

    for (const auto& m : *discovered) {
        if (m.name != to_load) continue;
        switch (m.status) {
            case LocalModel::Status::Available: {
                qv::log::info(T, "Loading model: {}", m.name);
                if (auto loaded = engine->load_model(m.name); !loaded)
                    return qv::unexpected(
                        fmt::format("Failed to load model '{}': {}", m.name, loaded.error()));
                qv::log::info(T, "✅ Model '{}' loaded successfully", m.name);
                return engine;
            }
            case LocalModel::Status::Missing:
                return qv::unexpected(fmt::format(
                    "Model '{}' is not downloaded. Please download it first from the settings.", m.name));
            case LocalModel::Status::Downloading:
                return qv::unexpected(
                    fmt::format("Model '{}' is currently downloading ({}%). Please wait for it to complete.",
                                m.name, static_cast<unsigned>(m.progress)));
            case LocalModel::Status::Error:
                return qv::unexpected(fmt::format(
                    "Model '{}' has an error: {}. Please check the model or try downloading it again.",
                    m.name, m.error));
            case LocalModel::Status::Corrupted:
                return qv::unexpected(fmt::format(
                    "Model '{}' is corrupted. Please delete it and download again from the settings.",
                    m.name));
        }
    }
    std::vector<std::string> names;
    for (const auto& m : *discovered) names.push_back(m.name);
    qv::log::info(T, "Model '{}' not found in discovered models. Available models: {}", to_load, names);
    auto candidates = available(*discovered);
    if (candidates.empty())
        return qv::unexpected(fmt::format(
            "Model '{}' is not supported and no other models are available. Please download a model from the "
            "settings.",
            to_load));
    const auto& fallback = candidates.front().name;
    qv::log::warn(T, "Model '{}' not found, falling back to available model: '{}'", to_load, fallback);
    if (auto loaded = engine->load_model(fallback); !loaded)
        return qv::unexpected(
            fmt::format("Failed to load fallback model '{}': {}", fallback, loaded.error()));
    qv::log::info(T, "✅ Fallback model '{}' loaded successfully", fallback);
    return engine;
}

using recording_commands::CHANNEL_LANGS;
using recording_commands::CHANNEL_LANGS_MUTEX;
using recording_commands::LISTEN_MODE;

std::optional<std::string> language_for_source(const std::string& source) {
    std::lock_guard lock(CHANNEL_LANGS_MUTEX);
    if (!CHANNEL_LANGS) return std::nullopt;
    if (LISTEN_MODE.load()) return std::nullopt;
    if (source == "mic") return CHANNEL_LANGS->first;
    if (source == "system" || (source.size() > 6 && source.compare(0, 7, "system:") == 0))
        return CHANNEL_LANGS->second;
    return std::nullopt;
}

void set_channel_languages(bool enabled, const std::string& mic_lang, const std::string& system_lang) {
    std::lock_guard lock(CHANNEL_LANGS_MUTEX);
    if (enabled && !mic_lang.empty() && !system_lang.empty())
        CHANNEL_LANGS.emplace(mic_lang, system_lang);
    else
        CHANNEL_LANGS.reset();
}

}  // namespace qv::audio::transcription
