#pragma once
// The Parakeet engine as the audio family sees it: a ParakeetRecognizer (the audio family's
// Recognizer with Parakeet's discovery and loading) over the shared ParakeetEngine (copies share
// the engine), and the process-wide slot behind that interface. The live transcription runs it
// through transcribe, the recording stop frees its model through unload.
#include <memory>

#include "audio/transcription/transcription_engine.hpp"
#include "parakeet_engine/parakeet_engine.hpp"

namespace qv::parakeet_engine {

class ParakeetRecognizerAdapter : public qv::audio::transcription::ParakeetRecognizer {
public:
    explicit ParakeetRecognizerAdapter(std::shared_ptr<ParakeetEngine> engine) : engine_(std::move(engine)) {}

    bool is_model_loaded() override { return qv::audio::transcription::loaded_or_loading(*engine_); }
    std::optional<std::string> get_current_model() override {
        return qv::audio::transcription::current_or_loading(*engine_);
    }
    std::shared_ptr<qv::audio::transcription::BackgroundLoad> latest_load() override {
        return engine_->latest_load();
    }
    std::vector<qv::audio::transcription::LocalModel> discover_models() override;
    qv::expected<void, std::string> load_model(const std::string& name) override {
        return engine_->load_model(name);
    }
    qv::expected<void, std::string> begin_load_model(const std::string& name) override {
        return qv::audio::transcription::begin_loading(*engine_, name);
    }
    qv::expected<std::string, std::string> transcribe_audio(std::vector<float> samples) override {
        return engine_->transcribe_audio(std::move(samples));
    }
    bool unload() override { return engine_->unload_model(); }

    const std::shared_ptr<ParakeetEngine>& engine() const { return engine_; }

private:
    std::shared_ptr<ParakeetEngine> engine_;
};

qv::audio::transcription::LocalModel to_local_model(const ModelInfo& info);

// The engine of PARAKEET_ENGINE behind the recognizer interface, or null while the slot is empty.
std::shared_ptr<qv::audio::transcription::ParakeetRecognizer> parakeet_recognizer();

}  // namespace qv::parakeet_engine
