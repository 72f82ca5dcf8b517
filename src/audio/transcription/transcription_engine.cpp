#include "audio/transcription/transcription_engine.hpp"

#include <fmt/format.h>

namespace qv::audio::transcription {

TranscriptionError TranscriptionError::audio_too_short(std::size_t samples, std::size_t minimum) {
    TranscriptionError e(Kind::AudioTooShort);
    e.samples_ = samples;
    e.minimum_ = minimum;
    return e;
}

TranscriptionError TranscriptionError::engine_failed(std::string message) {
    TranscriptionError e(Kind::EngineFailed);
    e.text_ = std::move(message);
    return e;
}

TranscriptionError TranscriptionError::unsupported_language(std::string language) {
    TranscriptionError e(Kind::UnsupportedLanguage);
    e.text_ = std::move(language);
    return e;
}

std::string TranscriptionError::display() const {
    switch (kind_) {
        case Kind::ModelNotLoaded:
            return "No transcription model is loaded";
        case Kind::AudioTooShort:
            return fmt::format("Audio too short: {} samples (minimum {})", samples_, minimum_);
        case Kind::EngineFailed:
            return fmt::format("Transcription engine failed: {}", text_);
        case Kind::UnsupportedLanguage:
            return fmt::format("Language '{}' is not supported by this provider", text_);
    }
    return {};
}

bool TranscriptionEngine::is_model_loaded() const {
    switch (engine_.index()) {
        case 0:
            return std::get<0>(engine_)->is_model_loaded();
        case 1:
            return std::get<1>(engine_)->is_model_loaded();
        default:
            return std::get<2>(engine_)->is_model_loaded().get();
    }
}

std::optional<std::string> TranscriptionEngine::get_current_model() const {
    switch (engine_.index()) {
        case 0:
            return std::get<0>(engine_)->get_current_model();
        case 1:
            return std::get<1>(engine_)->get_current_model();
        default:
            return std::get<2>(engine_)->get_current_model().get();
    }
}

std::string TranscriptionEngine::label() const {
    switch (engine_.index()) {
        case 0:
            return "Whisper (direct)";
        case 1:
            return "Parakeet (direct)";
        default:
            return std::get<2>(engine_)->provider_name();
    }
}

}  // namespace qv::audio::transcription
