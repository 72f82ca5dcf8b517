/*
 * Picks the engine for a recording from the saved configuration and holds the rules for the
 * per-channel languages. Validation and the engine hand-over each read the configuration anew
 * through read_or_default, so the second may see a different provider than the one validated.
 * Validation demands an exact id, makes the engine through its slot and then has it check its
 * model; the hand-over then asks the engine for its live handle. The language functions share
 * CHANNEL_LANGS under its mutex.
 */
#include "audio/transcription/engine_selection.hpp"

#include <fmt/format.h>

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
            // The line comes in as a parameter, so it is formatted at run time and must take the
            // provider and the model, in that order.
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

}  // namespace

qv::expected<void, std::string> validate_transcription_model_ready(const EngineSelection& s) {
    auto config = read_or_default(s, "📝 Found transcript config - provider: {}, model: {}");
    // The match is on the exact id, without the stored_as spellings; a null registry ends in the
    // same error as an unknown provider.
    const EngineDescriptor* engine = s.engines ? s.engines->find(config.provider) : nullptr;
    if (!engine) {
        qv::log::warn(T, "❌ Unsupported transcription provider for local recording: {}", config.provider);
        return qv::unexpected(
            fmt::format("Provider '{}' is not supported for local transcription. Please select {}.",
                        config.provider, s.engines ? s.engines->quoted_ids() : std::string()));
    }
    qv::log::info(T, "🔍 Validating {} model...", engine->name);
    // An engine without an init function counts as already made. The init must come before
    // check_model, which relies on a filled slot.
    if (auto init = engine->slot.init ? engine->slot.init() : qv::expected<void, std::string>(); !init) {
        qv::log::warn(T, "❌ Failed to initialize {} engine: {}", engine->name, init.error());
        // init_failure is itself the format string, with the reason as its single argument; a text
        // asking for a second one makes fmt throw.
        return qv::unexpected(fmt::format(fmt::runtime(engine->init_failure), init.error()));
    }
    auto model = engine->check_model(*s.config);
    if (!model) {
        qv::log::warn(T, "❌ {} model validation failed: {}", engine->name, model.error());
        return qv::unexpected(model.error());
    }
    qv::log::info(T, "✅ {} model validation successful: {} is ready", engine->name, *model);
    return {};
}

qv::expected<TranscriptionEngine, std::string> get_or_init_transcription_engine(const EngineSelection& s) {
    // s.config is dereferenced without a test here and in validation, so a selection needs a
    // source even when defaults would do.
    auto config = read_or_default(s, "📝 Transcript config - provider: {}, model: {}");
    // After the check a provider is always registered; one changed since takes the first engine.
    const EngineDescriptor* engine = s.engines ? s.engines->for_job(config.provider) : nullptr;
    if (!engine) return qv::unexpected(std::string("No local speech recognition engine is available"));
    return engine->live_engine(*s.config);
}

using recording_commands::CHANNEL_LANGS;
using recording_commands::CHANNEL_LANGS_MUTEX;
using recording_commands::LISTEN_MODE;

std::optional<std::string> language_for_source(const std::string& source) {
    std::lock_guard lock(CHANNEL_LANGS_MUTEX);
    if (!CHANNEL_LANGS) return std::nullopt;
    // Listen mode wins over a stored pair but leaves it in place, so the languages apply again
    // once the mode ends.
    if (LISTEN_MODE.load()) return std::nullopt;
    if (source == "mic") return CHANNEL_LANGS->first;
    // The prefix needs its colon: "system:a" and a bare "system:" match, "systems" does not.
    if (source == "system" || (source.size() > 6 && source.compare(0, 7, "system:") == 0))
        return CHANNEL_LANGS->second;
    return std::nullopt;
}

void set_channel_languages(bool enabled, const std::string& mic_lang, const std::string& system_lang) {
    std::lock_guard lock(CHANNEL_LANGS_MUTEX);
    // One empty language clears both, so a reader finds a complete pair or none.
    if (enabled && !mic_lang.empty() && !system_lang.empty())
        CHANNEL_LANGS.emplace(mic_lang, system_lang);
    else
        CHANNEL_LANGS.reset();
}

}  // namespace qv::audio::transcription
