/*
 * Adapts the different engines to the one Recognizer interface that the chunk worker uses. For a
 * chunk, each adapter picks the language its engine accepts, makes the engine's own call, logs the
 * outcome and returns trimmed text or a TranscriptionError. The batch path, transcribe_segment,
 * makes the same engine calls for the local engines but neither logs nor trims, and leaves errors
 * as plain strings. Outside providers answer through futures, which are waited for on the calling
 * thread, so callers see the same blocking behaviour from every engine.
 */
#include "audio/transcription/transcription_engine.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "audio/transcription/engine_selection.hpp"
#include "audio/transcription/providers.hpp"
#include "audio/transcription/transcription_task.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace qv::audio::transcription {

namespace {

constexpr const char* T = WORKER_LOG_TARGET;

// Strips ASCII whitespace only, so a no-break space stays. Text of nothing but whitespace becomes
// empty, which the transcribe methods rely on to recognise a chunk without speech.
std::string trim(const std::string& s) {
    const char* ws = " \t\n\r\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(ws);
    // Both positions are inclusive, hence the + 1: for " hi " b is 1 and e is 2, giving two
    // characters.
    return s.substr(b, e - b + 1);
}

}  // namespace

std::size_t char_count(const std::string& s) { return unicode::character_count(s); }

// Fills only the two counts that display() prints for this kind: 800 and 1600 give "Audio too
// short: 800 samples (minimum 1600)".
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
    // Reached only if kind_ holds no listed enumerator. With no default case in the switch, a
    // compiler can warn when a new Kind lacks its text.
    return {};
}

std::optional<std::string> LanguageHint::for_source() const {
    if (!source) return std::nullopt;
    return language_for_source(*source);
}

std::optional<std::string> LanguageHint::preferred() const {
    // Both tests are needed: the pointer may be null, and calling an empty std::function throws.
    // The hint only borrows the function, so it must outlive the hint; it is called afresh each
    // time, so a changed preference applies from the next call.
    return preference != nullptr && *preference ? (*preference)() : std::nullopt;
}

std::string WhisperRecognizer::provider() const { return providers::LOCAL_WHISPER; }
std::string WhisperRecognizer::label() const { return providers::WHISPER_LABEL; }

qv::expected<ChunkTranscript, TranscriptionError> WhisperRecognizer::transcribe(std::vector<float> samples,
                                                                                std::uint64_t chunk_id,
                                                                                const LanguageHint& hint) {
    std::optional<std::string> language = hint.for_source();
    // The preference is consulted only when the source label gives no language. If both are absent
    // the engine receives none and detects the language itself.
    if (!language) language = hint.preferred();
    auto r = transcribe_audio_with_confidence_and_prompt(std::move(samples), language, std::nullopt);
    if (!r) {
        qv::log::error(T, "{} transcription failed for chunk {}: {}", providers::WHISPER_NAME, chunk_id,
                       r.error());
        // The engine's plain message is wrapped as EngineFailed, so display() puts "Transcription
        // engine failed: " in front of it; the log line above carries the bare message.
        return qv::unexpected(TranscriptionError::engine_failed(r.error()));
    }
    ChunkTranscript out{trim(r->text), r->confidence, r->is_partial};
    // An empty result is still a success and is returned without a log line. The line gives the
    // character count, not the spoken text.
    if (!out.text.empty())
        qv::log::info(T, "{} transcription complete for chunk {}: chars={} (confidence: {:.2f}, partial: {})",
                      providers::WHISPER_NAME, chunk_id, char_count(out.text), r->confidence, r->is_partial);
    return out;
}

qv::expected<SegmentTranscript, std::string> WhisperRecognizer::transcribe_segment(
    const std::vector<float>& samples, const std::optional<std::string>& language) {
    auto r = transcribe_audio_with_confidence_and_prompt(samples, language, std::nullopt);
    if (!r) return qv::unexpected(std::move(r).error());
    // The text is passed on untrimmed, and the partial flag is dropped because SegmentTranscript
    // has no place for it.
    return SegmentTranscript{std::move(r->text), r->confidence};
}

std::string ParakeetRecognizer::provider() const { return providers::PARAKEET; }
std::string ParakeetRecognizer::label() const { return providers::PARAKEET_LABEL; }

qv::expected<ChunkTranscript, TranscriptionError> ParakeetRecognizer::transcribe(std::vector<float> samples,
                                                                                 std::uint64_t chunk_id,
                                                                                 const LanguageHint&) {
    auto r = transcribe_audio(std::move(samples));
    if (!r) {
        qv::log::error(T, "{} transcription failed for chunk {}: {}", providers::PARAKEET_NAME, chunk_id,
                       r.error());
        return qv::unexpected(TranscriptionError::engine_failed(r.error()));
    }
    // The engine call returns text alone, so the confidence is left absent rather than invented,
    // and the chunk is never marked partial.
    ChunkTranscript out{trim(*r), std::nullopt, false};
    if (!out.text.empty())
        qv::log::info(T, "{} transcription complete for chunk {}: chars={}", providers::PARAKEET_NAME,
                      chunk_id, char_count(out.text));
    return out;
}

qv::expected<SegmentTranscript, std::string> ParakeetRecognizer::transcribe_segment(
    const std::vector<float>& samples, const std::optional<std::string>&) {
    auto r = transcribe_audio(samples);
    if (!r) return qv::unexpected(std::move(r).error());
    // Unlike a chunk, a segment must carry a number, so the fixed constant stands in for the
    // absent confidence.
    return SegmentTranscript{std::move(*r), SEGMENT_CONFIDENCE};
}

namespace {

// An outside provider as a Recognizer: its futures are awaited in place, it takes the preferred
// language only, and it holds no model of this program's to unload.
class ProviderRecognizer final : public Recognizer {
public:
    explicit ProviderRecognizer(std::shared_ptr<TranscriptionProvider> provider)
        : provider_(std::move(provider)) {}

    std::string provider() const override { return provider_->provider_name(); }
    std::string label() const override { return provider_->provider_name(); }
    // get() blocks the calling thread until the provider answers and rethrows an exception stored
    // in the future; the same holds for the other two futures here.
    bool is_model_loaded() override { return provider_->is_model_loaded().get(); }
    std::optional<std::string> get_current_model() override { return provider_->get_current_model().get(); }
    // False tells the caller that no model was freed, even while the provider reports one as
    // loaded.
    bool unload() override { return false; }

    qv::expected<ChunkTranscript, TranscriptionError> transcribe(std::vector<float> samples,
                                                                 std::uint64_t chunk_id,
                                                                 const LanguageHint& hint) override {
        auto r = provider_->transcribe(std::move(samples), hint.preferred()).get();
        if (!r) {
            qv::log::error(T, "{} transcription failed for chunk {}: {}", provider_->provider_name(),
                           chunk_id, r.error().display());
            // The provider's error already is a TranscriptionError, so it passes through with its
            // kind intact instead of being wrapped as EngineFailed.
            return qv::unexpected(r.error());
        }
        // The optional confidence is copied as it is, so a provider that gives none stays
        // distinguishable from one that reports 0.
        ChunkTranscript out{trim(r->text), r->confidence, r->is_partial};
        if (!out.text.empty())
            qv::log::info(T, "{} transcription complete for chunk {}: chars={} ({}, partial: {})",
                          provider_->provider_name(), chunk_id, char_count(out.text),
                          r->confidence ? fmt::format("confidence: {:.2f}", *r->confidence)
                                        : std::string("no confidence"),
                          r->is_partial);
        return out;
    }

private:
    std::shared_ptr<TranscriptionProvider> provider_;
};

}  // namespace

// The adapter shares ownership of the provider, and copies of the returned engine share the one
// adapter, so the provider lives at least as long as the last copy.
TranscriptionEngine TranscriptionEngine::provider(std::shared_ptr<TranscriptionProvider> provider) {
    return TranscriptionEngine(std::make_shared<ProviderRecognizer>(std::move(provider)));
}

}  // namespace qv::audio::transcription
