#pragma once
// The recognition engine the chunk worker runs every speech chunk through, as seen from audio.
//
// TranscriptionEngine is a tagged union of shared handles (copies share one engine object):
// Whisper, Parakeet, or an outside TranscriptionProvider. The Whisper and Parakeet engines live in
// later module families; they reach this one through the WhisperRecognizer and ParakeetRecognizer
// interfaces, implemented by adapters over the real engines. Every operation of these interfaces
// may be called from any thread at the same time as the others.
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/expected.hpp"

namespace qv::audio::transcription {

// The error an engine reports for one chunk; display() gives its user text.
class TranscriptionError {
public:
    enum class Kind { ModelNotLoaded, AudioTooShort, EngineFailed, UnsupportedLanguage };

    static TranscriptionError model_not_loaded() { return TranscriptionError(Kind::ModelNotLoaded); }
    static TranscriptionError audio_too_short(std::size_t samples, std::size_t minimum);
    static TranscriptionError engine_failed(std::string message);
    static TranscriptionError unsupported_language(std::string language);

    Kind kind() const { return kind_; }
    std::string display() const;

private:
    explicit TranscriptionError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::size_t samples_ = 0;
    std::size_t minimum_ = 0;
    std::string text_;  // the message or the language
};

struct ProviderTranscript {
    std::string text;
    std::optional<float> confidence;
    bool is_partial = false;
};

// An engine other than the two built-in ones. Held through shared ownership; safe to call from
// several threads at once. Each future is owned by the caller and awaited once.
class TranscriptionProvider {
public:
    virtual ~TranscriptionProvider() = default;
    // `samples` are one speech chunk, mono at 16 kHz.
    virtual std::future<qv::expected<ProviderTranscript, TranscriptionError>> transcribe(
        std::vector<float> samples, std::optional<std::string> language) = 0;
    virtual std::future<bool> is_model_loaded() = 0;
    virtual std::future<std::optional<std::string>> get_current_model() = 0;
    // The engine label of log lines; borrowed from the provider.
    virtual const std::string& provider_name() const = 0;
};

// One model as an engine's discovery reports it.
struct LocalModel {
    enum class Status { Available, Missing, Downloading, Error, Corrupted };

    std::string name;
    std::string path;
    Status status = Status::Missing;
    std::uint8_t progress = 0;  // Downloading: whole percent
    std::string error;          // Error: its message
    bool int8 = false;          // quantized to 8-bit integers (Parakeet)
    std::string status_debug;   // the status in its debug form, for log lines
};

struct WhisperTranscript {
    std::string text;
    float confidence = 0;
    bool is_partial = false;
};

class WhisperRecognizer {
public:
    virtual ~WhisperRecognizer() = default;
    virtual bool is_model_loaded() = 0;
    virtual std::optional<std::string> get_current_model() = 0;
    virtual qv::expected<std::vector<LocalModel>, std::string> discover_models() = 0;
    virtual qv::expected<void, std::string> load_model(const std::string& name) = 0;
    virtual void unload_model() = 0;
    // No language or "auto" detects it; "auto-translate" detects and translates into English.
    virtual qv::expected<WhisperTranscript, std::string> transcribe_audio_with_confidence_and_prompt(
        std::vector<float> samples, std::optional<std::string> language,
        std::optional<std::string> initial_prompt) = 0;
};

class ParakeetRecognizer {
public:
    virtual ~ParakeetRecognizer() = default;
    virtual bool is_model_loaded() = 0;
    virtual std::optional<std::string> get_current_model() = 0;
    // Every catalogue entry, in catalogue order.
    virtual std::vector<LocalModel> discover_models() = 0;
    virtual qv::expected<void, std::string> load_model(const std::string& name) = 0;
    virtual qv::expected<std::string, std::string> transcribe_audio(std::vector<float> samples) = 0;
};

class TranscriptionEngine {
public:
    using Variant = std::variant<std::shared_ptr<WhisperRecognizer>, std::shared_ptr<ParakeetRecognizer>,
                                 std::shared_ptr<TranscriptionProvider>>;

    static TranscriptionEngine whisper(std::shared_ptr<WhisperRecognizer> engine) {
        return TranscriptionEngine(Variant(std::in_place_index<0>, std::move(engine)));
    }
    static TranscriptionEngine parakeet(std::shared_ptr<ParakeetRecognizer> engine) {
        return TranscriptionEngine(Variant(std::in_place_index<1>, std::move(engine)));
    }
    static TranscriptionEngine provider(std::shared_ptr<TranscriptionProvider> provider) {
        return TranscriptionEngine(Variant(std::in_place_index<2>, std::move(provider)));
    }

    bool is_model_loaded() const;
    std::optional<std::string> get_current_model() const;
    // "Whisper (direct)", "Parakeet (direct)", or the provider's name.
    std::string label() const;

    const Variant& variant() const { return engine_; }

private:
    explicit TranscriptionEngine(Variant engine) : engine_(std::move(engine)) {}
    Variant engine_;
};

}  // namespace qv::audio::transcription
