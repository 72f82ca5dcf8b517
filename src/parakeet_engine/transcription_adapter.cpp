/*
 * Translates the engine's model records into the audio family's form and puts the slot's engine
 * behind the recognizer interface.
 */
#include "parakeet_engine/transcription_adapter.hpp"

#include "parakeet_engine/commands.hpp"

namespace qv::parakeet_engine {

using qv::audio::transcription::LocalModel;

LocalModel to_local_model(const ModelInfo& info) {
    LocalModel m = qv::audio::transcription::to_local_model(info.name, info.path.string(), info.status);
    // Set after the shared conversion, which is not given the quantization; a type other than Int8
    // gives false.
    m.int8 = info.quantization == QuantizationType::Int8;
    return m;
}

std::vector<LocalModel> ParakeetRecognizerAdapter::discover_models() {
    std::vector<LocalModel> out;
    for (const auto& info : engine_->discover_models()) out.push_back(to_local_model(info));
    return out;
}

std::shared_ptr<qv::audio::transcription::ParakeetRecognizer> parakeet_recognizer() {
    auto engine = parakeet_engine();
    // Checked here so that an adapter, which dereferences its engine without a test, is not built
    // over null.
    if (!engine) return nullptr;
    return std::make_shared<ParakeetRecognizerAdapter>(std::move(engine));
}

}  // namespace qv::parakeet_engine
