#pragma once
// Choice of the recognition engine before a recording, and the per-channel recognition languages.
//
// The recording start, holding the engine lifecycle lock, calls validate_transcription_model_ready
// (the engine named by the saved transcript configuration is registered, can be made and has a
// model loaded) and then get_or_init_transcription_engine (the handle the chunk worker uses). Both
// read the configuration afresh through a TranscriptConfigSource and find the engine in the
// program's EngineRegistry; each slot's handle is copied out and the slot released before anything
// is awaited. Every failure is a user-facing message; a failed configuration read is never one.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "audio/transcription/engine_registry.hpp"
#include "audio/transcription/providers.hpp"
#include "audio/transcription/transcription_engine.hpp"
#include "util/expected.hpp"

namespace qv::audio::transcription {

inline constexpr const char* SELECTION_LOG_TARGET = "app_lib::audio::transcription::engine";
inline constexpr const char* DEFAULT_PROVIDER = providers::PARAKEET;
inline constexpr const char* DEFAULT_PARAKEET_MODEL = "parakeet-tdt-0.6b-v3-int8";

struct TranscriptConfig {
    std::string provider;
    std::string model;
};

// One read of the saved transcript configuration: a configuration, none, or a failure message.
struct TranscriptConfigRead {
    enum class Outcome { Config, None, Failure };
    Outcome outcome = Outcome::None;
    TranscriptConfig config;
    std::string message;  // Failure only

    static TranscriptConfigRead of(TranscriptConfig c) { return {Outcome::Config, std::move(c), {}}; }
    static TranscriptConfigRead none() { return {Outcome::None, {}, {}}; }
    static TranscriptConfigRead failure(std::string m) { return {Outcome::Failure, {}, std::move(m)}; }
};

class TranscriptConfigSource {
public:
    virtual ~TranscriptConfigSource() = default;
    virtual TranscriptConfigRead read() = 0;
};

struct EngineSelection {
    std::shared_ptr<TranscriptConfigSource> config;
    std::shared_ptr<const EngineRegistry> engines;
};

qv::expected<void, std::string> validate_transcription_model_ready(const EngineSelection& selection);
qv::expected<TranscriptionEngine, std::string> get_or_init_transcription_engine(
    const EngineSelection& selection);

// The per-channel languages over the session registry's LISTEN_MODE and CHANNEL_LANGS.
// The language for a chunk's source label: "mic" the microphone's, "system" and "system:<x>" the
// system audio's; nothing in listen mode, without a stored pair, or for any other label.
std::optional<std::string> language_for_source(const std::string& source);
// Stores the pair when enabled and both languages are non-empty; otherwise clears it.
void set_channel_languages(bool enabled, const std::string& mic_lang, const std::string& system_lang);

}  // namespace qv::audio::transcription
