#pragma once
// Command bodies the Whisper and Parakeet engines share: both keep their engine in a process-wide
// slot (empty until initialised) and answer the same questions about their models. What differs
// between the two is only their wording: event names, the failure text, the order of the keys of
// the failed event's payload.
#include <fmt/format.h>

#include <memory>
#include <string>

#include "audio/engine_lifecycle_lock.hpp"
#include "audio/transcription/model_status.hpp"
#include "shell/event_emitter.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

namespace qv::audio::transcription {

using EngineCommandResult = qv::expected<Json, std::string>;

template <class Engine>
EngineCommandResult has_available_models(const std::shared_ptr<Engine>& engine) {
    if (!engine) return Json(false);
    for (const auto& m : engine->discover_models())
        if (m.status.kind() == ModelStatus::Kind::Available) return Json(true);
    return Json(false);
}

template <class Engine>
EngineCommandResult current_model(const std::shared_ptr<Engine>& engine, const char* no_engine) {
    if (!engine) return qv::unexpected(std::string(no_engine));
    auto name = engine->get_current_model();
    return name ? Json(*name) : Json(nullptr);
}

template <class Engine>
EngineCommandResult model_loaded(const std::shared_ptr<Engine>& engine, const char* no_engine) {
    if (!engine) return qv::unexpected(std::string(no_engine));
    return Json(engine->is_model_loaded());
}

// How one engine announces a model load.
struct ModelLoadWording {
    const char* log_target;
    const char* no_engine;
    const char* started_event;
    const char* failed_event;
    const char* completed_event;
    const char* failure_prefix;  // followed by the engine's own error text
    bool error_key_first;        // the failed event's payload order
};

// Loads `model_name` under the batch engine lock, announcing start, failure and completion.
template <class Engine>
EngineCommandResult load_model_announced(const std::shared_ptr<Engine>& engine, const std::string& model_name,
                                         qv::shell::EventEmitter& events, const ModelLoadWording& w) {
    auto guard = qv::audio::try_acquire_batch_engine_lock();
    if (!guard) return qv::unexpected(guard.error());
    if (!engine) return qv::unexpected(std::string(w.no_engine));
    const auto emit = [&](const char* event, const Json& payload) {
        qv::shell::emit_or_log(events, event, payload, w.log_target,
                               fmt::format("Failed to emit {} event: {{}}", event).c_str());
    };
    emit(w.started_event, Json{{"modelName", model_name}});
    if (auto r = engine->load_model(model_name); !r) {
        const std::string text = w.failure_prefix + r.error();
        emit(w.failed_event, w.error_key_first ? Json{{"error", text}, {"modelName", model_name}}
                                               : Json{{"modelName", model_name}, {"error", text}});
        return qv::unexpected(text);
    }
    emit(w.completed_event, Json{{"modelName", model_name}});
    return Json(nullptr);
}

}  // namespace qv::audio::transcription
