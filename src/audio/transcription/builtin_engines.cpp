/*
 * Chooses and hands over a speech model for the two local engines, and packs those steps into
 * descriptors as callables. The check step keeps a loaded model, or picks one from the saved
 * configuration and the discovered models and begins its load in the background. The live step
 * returns the engine itself: Whisper's compares the loaded model with the saved one and may
 * replace it through `load_model`, while Parakeet's relies on a check having run before. Both
 * steps fetch the engine from the slot on each call.
 */
#include "audio/transcription/builtin_engines.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string_view>
#include <vector>

#include "audio/transcription/engine_selection.hpp"
#include "audio/transcription/providers.hpp"
#include "util/log.hpp"

namespace qv::audio::transcription {

namespace {

constexpr const char* T = SELECTION_LOG_TARGET;
using Outcome = TranscriptConfigRead::Outcome;
// The live start's Whisper model when nothing is saved.
constexpr const char* DEFAULT_WHISPER_MODEL = "small";

// Keeps the order of discovery, which is what makes `candidates.front()` the first available model
// in the fallbacks below.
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
    // These texts reach the logger through `fmt::runtime`, so the compiler does not check their
    // placeholders: each must hold exactly the one noted beside it, and `none_found` must hold
    // none.
    const char* read_failed;  // {} the reason
    const char* none_found;
    const char* using_model;     // {} the model
    const char* other_provider;  // {} the provider
};

// The model the configuration names for the engine `provider`; none (after saying why) when the
// configuration cannot be read, is missing, names another provider or names no model.
std::optional<std::string> configured_model(TranscriptConfigSource& config, std::string_view provider,
                                            const ConfiguredModelLines& lines) {
    auto read = config.read();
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
            // The provider must equal the id exactly, and an empty model counts as no choice. With
            // provider "parakeet" and model "", the Parakeet check gets none and selects a model
            // by itself.
            if (read.config.provider == provider && !read.config.model.empty()) {
                qv::log::info(T, fmt::runtime(lines.using_model), read.config.model);
                return read.config.model;
            }
            // Also reached when the provider is right but the model is empty, which is why the
            // callers' wording mentions both cases.
            qv::log::info(T, fmt::runtime(lines.other_provider), read.config.provider);
            return std::nullopt;
    }
    return std::nullopt;
}

// Returns the name of the model the recording will use, or an error text. Problems with the
// configuration only lead to automatic selection; a missing engine, a failed discovery, no
// available model or a load that cannot begin are errors.
qv::expected<std::string, std::string> whisper_check_model(TranscriptConfigSource& config,
                                                           const EngineSlotAccess& slot) {
    auto engine = slot.get();
    if (!engine) return qv::unexpected(std::string("Whisper engine not initialized"));
    // A loaded model wins before the configuration is read, so a different saved model is not
    // noticed here; `whisper_live_engine` makes that comparison. If the engine reports a loaded
    // model but gives no name, selection goes on below as if nothing were loaded.
    if (engine->is_model_loaded()) {
        if (auto name = engine->get_current_model()) {
            qv::log::info(T, "Model already loaded: {}", *name);
            return *name;
        }
    }
    const std::optional<std::string> configured = configured_model(
        config, providers::LOCAL_WHISPER,
        {"Failed to get transcript config from API: {}, will auto-select model",
         "No transcript config found in API, will auto-select model", "Using user's configured model: {}",
         "API config uses non-local provider ({}) or empty model, will auto-select"});
    auto discovered = engine->find_models();
    if (!discovered) return qv::unexpected(fmt::format("Failed to discover models: {}", discovered.error()));
    auto candidates = available(*discovered);
    // The fallbacks call `front()`, so an empty list has to end here.
    if (candidates.empty())
        return qv::unexpected(
            std::string("No Whisper models are available. Please download a model to enable transcription."));
    std::string chosen;
    // The configured model must be among the available ones, not merely discovered. With "medium"
    // configured but still downloading, and "base" and "small" available in that order, the next
    // branch picks "base".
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
    // Success means only that the load was begun or was not needed. A failure during a background
    // load shows up later, in the outcome of that load.
    return chosen;
}

// Follows the same steps as the Whisper check, with its own texts and a different fallback: an
// int8 model is preferred over an earlier one that is not.
qv::expected<std::string, std::string> parakeet_check_model(TranscriptConfigSource& config,
                                                            const EngineSlotAccess& slot) {
    auto engine = slot.get();
    if (!engine) return qv::unexpected(std::string("Parakeet engine not initialized"));
    if (engine->is_model_loaded()) {
        if (auto name = engine->get_current_model()) {
            qv::log::info(T, "Parakeet model already loaded: {}", *name);
            return *name;
        }
    }
    const std::optional<std::string> configured =
        configured_model(config, providers::PARAKEET,
                         {"Failed to get transcript config from API: {}, will auto-select Parakeet model",
                          "No transcript config found in API, will auto-select Parakeet model",
                          "Using user's configured Parakeet model: {}",
                          "API config uses non-Parakeet provider ({}) or empty model, will auto-select"});
    // Parakeet's discovery does not fail: it reports every catalogue entry with its status.
    auto listed = engine->find_models();
    if (!listed) return qv::unexpected(fmt::format("Failed to discover models: {}", listed.error()));
    auto candidates = available(*listed);
    if (candidates.empty())
        return qv::unexpected(std::string(
            "No Parakeet models are available. Please download a model to enable fast transcription."));
    // Needs a non-empty `candidates`, as checked above. For a list of A (not int8), B (int8) and C
    // (int8) it returns B; with no int8 model in the list it returns the first entry, A.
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
        // Reached also when the configured model was discovered but is not available, since
        // `candidates` holds only available ones.
        chosen = first_int8();
    } else {
        qv::log::info(T, "No configured model, loading first available int8 Parakeet model");
        chosen = first_int8();
    }
    if (auto loaded = engine->begin_load_model(chosen); !loaded)
        return qv::unexpected(fmt::format("Failed to load Parakeet model {}: {}", chosen, loaded.error()));
    return chosen;
}

// Returns the engine with the right Whisper model loaded. A loaded model is reused when the
// configuration agrees with it or names no Whisper model; otherwise it is unloaded and the full
// path below runs: init, read the configuration, discover, load. Unlike the check, this calls
// `load_model` and reports that call's failure directly.
qv::expected<TranscriptionEngine, std::string> whisper_live_engine(TranscriptConfigSource& config,
                                                                   const EngineSlotAccess& slot) {
    qv::log::info(T, "🎤 Initializing Whisper transcription engine");
    if (auto existing = slot.get()) {
        if (existing->is_model_loaded()) {
            // Without a name the placeholder "unknown" is compared with the configured model, so a
            // configured engine normally goes on to a reload.
            std::string current = existing->get_current_model().value_or("unknown");
            std::optional<std::string> configured;
            auto read = config.read();
            switch (read.outcome) {
                case Outcome::Config:
                    qv::log::info(T, "📝 Saved transcript config - provider: {}, model: {}",
                                  read.config.provider, read.config.model);
                    // Another provider or an empty model leaves `configured` unset, as do a
                    // missing and an unreadable configuration. In all these cases the loaded model
                    // is kept.
                    if (read.config.provider == providers::LOCAL_WHISPER && !read.config.model.empty())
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
                return TranscriptionEngine(existing);
            }
            if (*configured == current) {
                qv::log::info(T, "✅ Loaded model '{}' matches saved config, reusing", current);
                return TranscriptionEngine(existing);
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
    // Runs even when the slot already has an engine, as after the unload above. `EngineSlot::init`
    // returns success without calling `make` in that case, so a slot backed by it keeps its
    // engine.
    if (auto init = slot.init(); !init)
        return qv::unexpected(fmt::format("Failed to initialize Whisper engine: {}", init.error()));
    // Fetched again because `existing` was scoped to the block above and, on a first start, the
    // engine exists only after the init.
    auto engine = slot.get();
    if (!engine) return qv::unexpected(std::string("Failed to get initialized engine"));

    std::string to_load;
    // The configuration is read a second time, since the first reading happens only when a model
    // is loaded. The rules are stricter here: another provider is an error, whereas above it meant
    // keeping the loaded model.
    auto read = config.read();
    switch (read.outcome) {
        case Outcome::Config:
            qv::log::info(T, "Got transcript config from API - provider: {}, model: {}", read.config.provider,
                          read.config.model);
            if (read.config.provider != providers::LOCAL_WHISPER)
                return qv::unexpected(fmt::format(
                    "Cannot initialize Whisper engine: Config uses '{}' provider. This is a bug in the "
                    "transcription task initialization.",
                    read.config.provider));
            qv::log::info(T, "Using model from API config: {}", read.config.model);
            // Taken as it is, even when empty. A name that matches no discovered model ends in the
            // fallback after the loop.
            to_load = read.config.model;
            break;
        case Outcome::None:
            qv::log::info(T, "No transcript config found in API, falling back to 'small'");
            // A missing or unreadable configuration does not stop the start. The default still has
            // to pass the status check below: if "small" is listed as missing, the start fails
            // with the request to download it.
            to_load = DEFAULT_WHISPER_MODEL;
            break;
        case Outcome::Failure:
            qv::log::warn(T, "Failed to get transcript config from API: {}, falling back to 'small'",
                          read.message);
            to_load = DEFAULT_WHISPER_MODEL;
            break;
    }
    qv::log::info(T, "Selected model to load: {}", to_load);

    auto discovered = engine->find_models();
    if (!discovered) return qv::unexpected(fmt::format("Failed to discover models: {}", discovered.error()));
    qv::log::info(T, "Discovered {} models", discovered->size());
    for (const auto& m : *discovered)
        qv::log::info(T, "Model: {} - Status: {} - Path: {}", m.name, m.status_debug, m.path);

    // The first entry with the wanted name decides, because each status returns. So a known model
    // that cannot be used is an error even if others are available: with "small" missing and
    // "base" available, "base" is not loaded in its place.
    for (const auto& m : *discovered) {
        if (m.name != to_load) continue;
        switch (m.status) {
            case LocalModel::Status::Available: {
                qv::log::info(T, "Loading model: {}", m.name);
                if (auto loaded = engine->load_model(m.name); !loaded)
                    return qv::unexpected(
                        fmt::format("Failed to load model '{}': {}", m.name, loaded.error()));
                qv::log::info(T, "✅ Model '{}' loaded successfully", m.name);
                return TranscriptionEngine(engine);
            }
            case LocalModel::Status::Missing:
                return qv::unexpected(fmt::format(
                    "Model '{}' is not downloaded. Please download it first from the settings.", m.name));
            case LocalModel::Status::Downloading:
                // The cast shows the progress as a whole number and drops any fraction.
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
    // Reached only when no discovered model has the wanted name. Only then may another model stand
    // in for it.
    std::vector<std::string> names;
    for (const auto& m : *discovered) names.push_back(m.name);
    qv::log::info(T, "Model '{}' not found in discovered models. Available models: {}", to_load, names);
    auto candidates = available(*discovered);
    if (candidates.empty())
        return qv::unexpected(fmt::format(
            "Model '{}' is not supported and no other models are available. Please download a model from the "
            "settings.",
            to_load));
    // Refers into `candidates`, which therefore has to stay alive and unchanged until the last use
    // of the name.
    const auto& fallback = candidates.front().name;
    qv::log::warn(T, "Model '{}' not found, falling back to available model: '{}'", to_load, fallback);
    if (auto loaded = engine->load_model(fallback); !loaded)
        return qv::unexpected(
            fmt::format("Failed to load fallback model '{}': {}", fallback, loaded.error()));
    qv::log::info(T, "✅ Fallback model '{}' loaded successfully", fallback);
    return TranscriptionEngine(engine);
}

// Loads nothing and ignores the configuration. It expects `parakeet_check_model` to have chosen a
// model already, and turns a missing engine or model into an error.
qv::expected<TranscriptionEngine, std::string> parakeet_live_engine(TranscriptConfigSource&,
                                                                    const EngineSlotAccess& slot) {
    qv::log::info(T, "🦜 Initializing Parakeet transcription engine");
    auto engine = slot.get();
    if (!engine)
        return qv::unexpected(
            std::string("Parakeet engine not initialized. This should not happen after validation."));
    // For an adapter that answers through `loaded_or_loading`, a load still under way counts as
    // loaded, so the engine can be handed over before the load has ended.
    if (!engine->is_model_loaded())
        return qv::unexpected(std::string(
            "Parakeet engine initialized but no model loaded. This should not happen after validation."));
    qv::log::info(T, "✅ Parakeet model '{}' already loaded", engine->get_current_model().value_or("unknown"));
    // The move comes last because the log line above still uses `engine`.
    return TranscriptionEngine(std::move(engine));
}

}  // namespace

// The callables hold their own copies of `slot`, so they stay usable after this function returns
// and wherever the descriptor is copied. The configuration is passed in on each call, so a changed
// setting is seen at the next start.
EngineDescriptor whisper_descriptor(EngineSlotAccess slot) {
    EngineDescriptor d;
    d.id = providers::LOCAL_WHISPER;
    // A second spelling for the id; `configured_model` and the live step compare only with
    // `LOCAL_WHISPER`.
    d.stored_as = {"whisper"};
    d.name = providers::WHISPER_NAME;
    d.icon = "🎤";
    d.capabilities.languages = true;
    d.slot = slot;
    d.check_model = [slot](TranscriptConfigSource& config) { return whisper_check_model(config, slot); };
    // The placeholder takes the error text, so a replacement wording has to keep it.
    d.init_failure = "Failed to initialize speech recognition: {}";
    d.live_engine = [slot](TranscriptConfigSource& config) { return whisper_live_engine(config, slot); };
    d.batch_default_model = WHISPER_BATCH_DEFAULT_MODEL;
    return d;
}

// Built like the Whisper descriptor, but `stored_as` and `capabilities.languages` keep their
// defaults, as this engine has no second stored name and takes no language.
EngineDescriptor parakeet_descriptor(EngineSlotAccess slot) {
    EngineDescriptor d;
    d.id = providers::PARAKEET;
    d.name = providers::PARAKEET_NAME;
    d.icon = "🦜";
    d.slot = slot;
    d.check_model = [slot](TranscriptConfigSource& config) { return parakeet_check_model(config, slot); };
    d.init_failure = "Failed to initialize Parakeet speech recognition: {}";
    d.live_engine = [slot](TranscriptConfigSource& config) { return parakeet_live_engine(config, slot); };
    d.batch_default_model = PARAKEET_BATCH_DEFAULT_MODEL;
    return d;
}

}  // namespace qv::audio::transcription
