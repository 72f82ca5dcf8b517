/*
 * Converts the engine's model records to the audio family's and wraps the shared engine as its
 * recognizer.
 */
#include "whisper_engine/transcription_adapter.hpp"

#include "whisper_engine/commands.hpp"

namespace qv::whisper_engine {

qv::expected<std::vector<qv::audio::transcription::LocalModel>, std::string>
WhisperRecognizerAdapter::discover_models() {
    std::vector<qv::audio::transcription::LocalModel> out;
    for (const auto& info : engine_->discover_models())
        out.push_back(qv::audio::transcription::to_local_model(info.name, info.path.string(), info.status));
    return out;
}

std::shared_ptr<qv::audio::transcription::WhisperRecognizer> whisper_recognizer() {
    auto engine = whisper_engine();
    if (!engine) return nullptr;
    // Each call makes a new adapter, but the model and its state live in the shared engine, so all
    // adapters agree.
    return std::make_shared<WhisperRecognizerAdapter>(std::move(engine));
}

}  // namespace qv::whisper_engine
