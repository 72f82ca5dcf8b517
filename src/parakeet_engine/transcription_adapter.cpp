#include "parakeet_engine/transcription_adapter.hpp"

#include "parakeet_engine/commands.hpp"

namespace qv::parakeet_engine {

using qv::audio::transcription::LocalModel;

LocalModel to_local_model(const ModelInfo& info) {
    LocalModel m;
    m.name = info.name;
    m.path = info.path.string();
    m.int8 = info.quantization == QuantizationType::Int8;
    m.status_debug = info.status.debug();
    switch (info.status.kind()) {
        case ModelStatus::Kind::Available:
            m.status = LocalModel::Status::Available;
            break;
        case ModelStatus::Kind::Missing:
            m.status = LocalModel::Status::Missing;
            break;
        case ModelStatus::Kind::Downloading:
            m.status = LocalModel::Status::Downloading;
            m.progress = info.status.progress();
            break;
        case ModelStatus::Kind::Error:
            m.status = LocalModel::Status::Error;
            m.error = info.status.error_text();
            break;
        case ModelStatus::Kind::Corrupted:
            m.status = LocalModel::Status::Corrupted;
            break;
    }
    return m;
}

std::vector<LocalModel> ParakeetRecognizerAdapter::discover_models() {
    std::vector<LocalModel> out;
    for (const auto& info : engine_->discover_models()) out.push_back(to_local_model(info));
    return out;
}

std::shared_ptr<qv::audio::transcription::ParakeetRecognizer> parakeet_recognizer() {
    auto engine = parakeet_engine();
    if (!engine) return nullptr;
    return std::make_shared<ParakeetRecognizerAdapter>(std::move(engine));
}

qv::expected<void, std::string> BuiltInEngineSlots::whisper_init() {
    return qv::unexpected(std::string(WHISPER_UNAVAILABLE));
}

qv::expected<void, std::string> BuiltInEngineSlots::parakeet_init() {
    auto r = qv::parakeet_engine::parakeet_init();
    if (!r) return qv::unexpected(r.error());
    return {};
}

}  // namespace qv::parakeet_engine
