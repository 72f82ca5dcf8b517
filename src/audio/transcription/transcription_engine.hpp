#pragma once
// The recognition engine the chunk worker runs every speech chunk through, as seen from audio.
//
// Every engine is a Recognizer: its identity (the provider name and the worker's label), its model
// state, transcribe and unload. TranscriptionEngine is a shared handle to one (copies share the
// engine object). A local engine (one whose models this program keeps) is a LocalRecognizer, which
// adds what the engine choice and the batch jobs need: its model list, loading, and the
// transcription of one whole segment. The local engines live in later module families and plug in
// through engine_registry.hpp; the two built-in ones reach this family through WhisperRecognizer and
// ParakeetRecognizer, which turn each engine's own transcription call into transcribe and
// transcribe_segment; adapters over the real engines implement them. An outside
// TranscriptionProvider is adapted here. Every operation may be called from any thread at the same
// time as the others.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/transcription/background_load.hpp"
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

// Unicode scalar values of UTF-8 text (the "chars=" of the log lines).
std::size_t char_count(const std::string& text);

// One chunk's text as an engine returns it.
struct ChunkTranscript {
    std::string text;  // trimmed
    std::optional<float> confidence;
    bool is_partial = false;
};

// What an engine may use to choose a chunk's language: the chunk's source label (for the
// per-channel languages) and the user's preference. Both are read only when asked for.
struct LanguageHint {
    std::optional<std::string> source;
    const std::function<std::optional<std::string>()>* preference = nullptr;  // may be null or empty

    // language_for_source of the label; none without a label.
    std::optional<std::string> for_source() const;
    std::optional<std::string> preferred() const;
};

class Recognizer {
public:
    virtual ~Recognizer() = default;
    // The provider name (providers.hpp, or a custom provider's own name).
    virtual std::string provider() const = 0;
    // The engine's name in the chunk worker's lines ("Whisper (direct)").
    virtual std::string label() const = 0;
    // A model that is still being loaded in the background counts as loaded, under the name it
    // will have: the chunk worker waits for that load (latest_load) before it runs a chunk.
    virtual bool is_model_loaded() = 0;
    virtual std::optional<std::string> get_current_model() = 0;
    // The engine's background load begun last, ended or not; null when it never began one. Every
    // load goes through it, so after a recording start's check it is that start's load.
    virtual std::shared_ptr<BackgroundLoad> latest_load() { return nullptr; }
    // Runs one speech chunk, mono at 16 kHz, and logs its outcome under the worker's target.
    virtual qv::expected<ChunkTranscript, TranscriptionError> transcribe(std::vector<float> samples,
                                                                         std::uint64_t chunk_id,
                                                                         const LanguageHint& language) = 0;
    // Frees the loaded model; true when a model was loaded.
    virtual bool unload() = 0;
};

// One segment of a batch job as a local engine returns it.
struct SegmentTranscript {
    std::string text;  // as the engine returns it
    float confidence = 0;
};

class LocalRecognizer : public Recognizer {
public:
    // Every model the engine knows, with its status; a failed discovery is its message.
    virtual qv::expected<std::vector<LocalModel>, std::string> find_models() = 0;
    virtual qv::expected<void, std::string> load_model(const std::string& name) = 0;
    // Refuses what load_model refuses before reading the model, then loads it in the background
    // (latest_load); engines without background loads load at once.
    virtual qv::expected<void, std::string> begin_load_model(const std::string& name) {
        return load_model(name);
    }
    // One whole segment of a batch job, mono at 16 kHz, in `language` when the engine takes one.
    virtual qv::expected<SegmentTranscript, std::string> transcribe_segment(
        const std::vector<float>& samples, const std::optional<std::string>& language) = 0;
};

struct WhisperTranscript {
    std::string text;
    float confidence = 0;
    bool is_partial = false;
};

class WhisperRecognizer : public LocalRecognizer {
public:
    virtual qv::expected<std::vector<LocalModel>, std::string> discover_models() = 0;
    // No language or "auto" detects it; "auto-translate" detects and translates into English. An
    // override (the Deep pass's language) decodes at temperature 0 without the vocabulary prompt and
    // replaces the language unless it is "auto".
    virtual qv::expected<WhisperTranscript, std::string> transcribe_audio_with_confidence_and_prompt(
        std::vector<float> samples, std::optional<std::string> language,
        std::optional<std::string> language_override) = 0;

    std::string provider() const final;
    std::string label() const final;
    // The chunk's channel language, else the preference.
    qv::expected<ChunkTranscript, TranscriptionError> transcribe(std::vector<float> samples,
                                                                 std::uint64_t chunk_id,
                                                                 const LanguageHint& language) final;
    qv::expected<std::vector<LocalModel>, std::string> find_models() final { return discover_models(); }
    // The language as given, without override; the engine's confidence.
    qv::expected<SegmentTranscript, std::string> transcribe_segment(
        const std::vector<float>& samples, const std::optional<std::string>& language) final;
};

class ParakeetRecognizer : public LocalRecognizer {
public:
    // The text of a batch segment carries this confidence: the engine reports none.
    static constexpr float SEGMENT_CONFIDENCE = 0.9f;

    // Every catalogue entry, in catalogue order.
    virtual std::vector<LocalModel> discover_models() = 0;
    virtual qv::expected<std::string, std::string> transcribe_audio(std::vector<float> samples) = 0;

    std::string provider() const final;
    std::string label() const final;
    // Parakeet takes no language.
    qv::expected<ChunkTranscript, TranscriptionError> transcribe(std::vector<float> samples,
                                                                 std::uint64_t chunk_id,
                                                                 const LanguageHint& language) final;
    // Parakeet's discovery cannot fail.
    qv::expected<std::vector<LocalModel>, std::string> find_models() final { return discover_models(); }
    // The language is ignored; the confidence is SEGMENT_CONFIDENCE.
    qv::expected<SegmentTranscript, std::string> transcribe_segment(const std::vector<float>& samples,
                                                                    const std::optional<std::string>&) final;
};

class TranscriptionEngine {
public:
    explicit TranscriptionEngine(std::shared_ptr<Recognizer> engine) : engine_(std::move(engine)) {}

    static TranscriptionEngine whisper(std::shared_ptr<WhisperRecognizer> engine) {
        return TranscriptionEngine(std::move(engine));
    }
    static TranscriptionEngine parakeet(std::shared_ptr<ParakeetRecognizer> engine) {
        return TranscriptionEngine(std::move(engine));
    }
    // An outside provider behind the Recognizer interface (it has no model of its own to unload).
    static TranscriptionEngine provider(std::shared_ptr<TranscriptionProvider> provider);

    bool is_model_loaded() const { return engine_->is_model_loaded(); }
    std::shared_ptr<BackgroundLoad> latest_load() const { return engine_->latest_load(); }
    std::optional<std::string> get_current_model() const { return engine_->get_current_model(); }
    // "Whisper (direct)", "Parakeet (direct)", or the provider's name.
    std::string label() const { return engine_->label(); }
    std::string provider_name() const { return engine_->provider(); }

    Recognizer& recognizer() const { return *engine_; }

private:
    std::shared_ptr<Recognizer> engine_;
};

}  // namespace qv::audio::transcription
