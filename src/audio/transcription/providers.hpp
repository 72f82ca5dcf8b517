#pragma once
// The names of the recognition providers and live engines, as the saved transcript configuration,
// "recording-started" and the recording state spell them. The local engines are found by these ids
// in the engine registry (engine_registry.hpp); the streaming server's provider is told apart with
// provider_kind.
#include <string_view>

namespace qv::audio::providers {

// Transcript configuration providers.
inline constexpr const char* LOCAL_WHISPER = "localWhisper";
inline constexpr const char* PARAKEET = "parakeet";
inline constexpr const char* VOXTRAL = "voxtral";  // the streaming recognition server

// Live recognition engines ("live_asr_engine", ActiveTranscription::engine).
inline constexpr const char* STANDARD_ENGINE = "standard";
inline constexpr const char* VOXTRAL_ENGINE = "voxtral";

// The engines' names in log lines and their labels in the chunk worker's lines.
inline constexpr const char* WHISPER_NAME = "Whisper";
inline constexpr const char* PARAKEET_NAME = "Parakeet";
inline constexpr const char* WHISPER_LABEL = "Whisper (direct)";
inline constexpr const char* PARAKEET_LABEL = "Parakeet (direct)";

enum class ProviderKind { LocalWhisper, Parakeet, Voxtral, Other };

// The kind of a provider name; names are case-sensitive, anything unknown is Other (a custom
// provider).
constexpr ProviderKind provider_kind(std::string_view name) {
    if (name == LOCAL_WHISPER) return ProviderKind::LocalWhisper;
    if (name == PARAKEET) return ProviderKind::Parakeet;
    if (name == VOXTRAL) return ProviderKind::Voxtral;
    return ProviderKind::Other;
}

constexpr bool is_voxtral_engine(std::string_view engine) { return engine == VOXTRAL_ENGINE; }

}  // namespace qv::audio::providers
