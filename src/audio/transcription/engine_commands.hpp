#pragma once
// Command bodies the Whisper and Parakeet engines share: both keep their engine in a process-wide
// slot (empty until initialised) and answer the same questions about their models. What differs
// between the two is only their wording: event names, the failure text, the order of the keys of
// the failed event's payload.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/engine_lifecycle_lock.hpp"
#include "audio/transcription/model_status.hpp"
#include "platform/paths.hpp"
#include "shell/event_emitter.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qv::audio::transcription {

using EngineCommandResult = qv::expected<Json, std::string>;

// An engine's models folder, set once at start-up and read by its commands.
class ModelsDirectory {
public:
    // Creates the models folder under `app_data_dir` and keeps it; a failure is logged and leaves
    // the folder unset. `what` names the folder in the log ("Models directory").
    void set(const std::filesystem::path& app_data_dir, const char* log_target, std::string_view what) {
        auto models = qv::platform::create_models_dir(app_data_dir);
        if (!models) {
            qv::log::error(log_target, "Failed to create models directory: {}", models.error());
            return;
        }
        qv::log::info(log_target, "{} set to: {}", what, models->string());
        std::lock_guard lock(mu_);
        dir_ = *models;
    }
    std::optional<std::filesystem::path> get() const {
        std::lock_guard lock(mu_);
        return dir_;
    }

private:
    mutable std::mutex mu_;
    std::optional<std::filesystem::path> dir_;
};

// The process-wide slot of an engine: empty until the first successful init, then kept.
template <class Engine>
class EngineSlot {
public:
    std::shared_ptr<Engine> get() const {
        std::lock_guard lock(mu_);
        return engine_;
    }
    // Makes the engine with `make()` unless there is one; a failure is `failure_prefix` and its text.
    template <class Make>
    qv::expected<void, std::string> init(Make make, std::string_view failure_prefix) {
        std::lock_guard lock(mu_);
        if (engine_) return {};
        auto engine = make();
        if (!engine) return qv::unexpected(std::string(failure_prefix) + engine.error());
        engine_ = std::move(*engine);
        return {};
    }

private:
    mutable std::mutex mu_;
    std::shared_ptr<Engine> engine_;
};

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

template <class Engine>
EngineCommandResult models_directory(const std::shared_ptr<Engine>& engine, const char* no_engine) {
    if (!engine) return qv::unexpected(std::string(no_engine));
    return Json(qv::text::lossy_utf8(engine->models_dir().string()));
}

// Deletes a model's files under the batch engine lock; a failure is `failure_prefix` and its text.
template <class Engine>
EngineCommandResult delete_model(const std::shared_ptr<Engine>& engine, const std::string& model_name,
                                 const char* no_engine, std::string_view failure_prefix) {
    auto guard = qv::audio::try_acquire_batch_engine_lock();
    if (!guard) return qv::unexpected(guard.error());
    if (!engine) return qv::unexpected(std::string(no_engine));
    auto r = engine->delete_model(model_name);
    if (!r) return qv::unexpected(std::string(failure_prefix) + r.error());
    return Json(*r);
}

// Asks a running download to stop and waits up to `limit`; answers how it ended.
template <class Engine>
EngineCommandResult cancel_download(const std::shared_ptr<Engine>& engine, const std::string& model_name,
                                    std::chrono::milliseconds limit, const char* no_engine,
                                    std::string_view failure_prefix) {
    if (!engine) return qv::unexpected(std::string(no_engine));
    auto r = engine->cancel_download_with_timeout(model_name, limit);
    if (!r) return qv::unexpected(std::string(failure_prefix) + r.error());
    return Json(to_string(*r));
}

// The loaded model's name, or else the one `choose` picks among the available models, loaded now
// (under the batch engine lock). `none_available` is the error when no model is downloaded; a load
// failure is "<load_failure><name>: <error>".
template <class Engine, class Choose>
EngineCommandResult validate_model_ready(const std::shared_ptr<Engine>& engine, const char* no_engine,
                                         const char* none_available, std::string_view load_failure,
                                         Choose choose) {
    auto guard = qv::audio::try_acquire_batch_engine_lock();
    if (!guard) return qv::unexpected(guard.error());
    if (!engine) return qv::unexpected(std::string(no_engine));
    if (engine->is_model_loaded())
        if (auto name = engine->get_current_model()) return Json(*name);
    auto models = engine->discover_models();
    decltype(models) available;
    for (auto& m : models)
        if (m.status.kind() == ModelStatus::Kind::Available) available.push_back(std::move(m));
    if (available.empty()) return qv::unexpected(std::string(none_available));
    const std::string name = choose(available).name;
    if (auto r = engine->load_model(name); !r)
        return qv::unexpected(fmt::format("{}{}: {}", load_failure, name, r.error()));
    return Json(name);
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
