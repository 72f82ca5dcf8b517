#pragma once
// The Whisper engine as the audio family sees it: a WhisperRecognizer (the audio family's recognizer
// with Whisper's discovery and loading) over the shared WhisperEngine. The live transcription runs it
// through transcribe, the engine choice discovers and loads through it, the stop and the batch jobs
// free its model through unload.
#include <memory>

#include "audio/transcription/transcription_engine.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace qv::whisper_engine {

class WhisperRecognizerAdapter final : public qv::audio::transcription::WhisperRecognizer {
public:
    explicit WhisperRecognizerAdapter(std::shared_ptr<WhisperEngine> engine) : engine_(std::move(engine)) {}

    bool is_model_loaded() override { return qv::audio::transcription::loaded_or_loading(*engine_); }
    std::optional<std::string> get_current_model() override {
        return qv::audio::transcription::current_or_loading(*engine_);
    }
    std::shared_ptr<qv::audio::transcription::BackgroundLoad> latest_load() override {
        return engine_->latest_load();
    }
    qv::expected<std::vector<qv::audio::transcription::LocalModel>, std::string> discover_models() override;
    qv::expected<void, std::string> load_model(const std::string& name) override {
        return engine_->load_model(name);
    }
    qv::expected<void, std::string> begin_load_model(const std::string& name) override {
        return qv::audio::transcription::begin_loading(*engine_, name);
    }
    qv::expected<qv::audio::transcription::WhisperTranscript, std::string>
    transcribe_audio_with_confidence_and_prompt(std::vector<float> samples,
                                                std::optional<std::string> language,
                                                std::optional<std::string> language_override) override {
        return engine_->transcribe_audio_with_confidence_and_prompt(std::move(samples), std::move(language),
                                                                    std::move(language_override));
    }
    bool unload() override { return engine_->unload_model(); }

    const std::shared_ptr<WhisperEngine>& engine() const { return engine_; }

private:
    std::shared_ptr<WhisperEngine> engine_;
};

// The engine of WHISPER_ENGINE behind the recognizer interface, or null while the slot is empty.
std::shared_ptr<qv::audio::transcription::WhisperRecognizer> whisper_recognizer();

}  // namespace qv::whisper_engine
