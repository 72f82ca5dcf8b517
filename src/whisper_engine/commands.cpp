/*
 * Keeps the process-wide models directory and Whisper engine, and answers the shell's commands
 * with them. start_up stores the directory first and then creates the engine in the background, so
 * a command can arrive while there is no engine yet: most then pass on a fixed error text, while
 * the model list is built from the directory instead. Transcription and download take the batch
 * engine lock before they look up the engine. Results go back as JSON or an error text, and
 * downloads also report through events.
 */
#include "whisper_engine/commands.hpp"

#include <fmt/format.h>

#include <mutex>
#include <system_error>

#include "audio/engine_lifecycle_lock.hpp"
#include "audio/transcription/engine_commands.hpp"
#include "audio/transcription/language_preference.hpp"
#include "platform/paths.hpp"
#include "rt/executor.hpp"
#include "shell/app.hpp"
#include "shell/commands.hpp"
#include "util/log.hpp"
#include "util/private_folder.hpp"
#include "util/text.hpp"

namespace qv::whisper_engine {

namespace fs = std::filesystem;

namespace {

// The directory must be set before the engine is created, because the engine's factory reads it
// from here.
qv::audio::transcription::ModelsDirectory MODELS_DIR;
qv::audio::transcription::EngineSlot<WhisperEngine> WHISPER_ENGINE;

}  // namespace

void set_models_directory(const fs::path& app_data_dir) {
    MODELS_DIR.set(app_data_dir, COMMANDS_LOG_TARGET, "Models directory");
}

std::optional<fs::path> get_models_directory() { return MODELS_DIR.get(); }

std::shared_ptr<WhisperEngine> whisper_engine() { return WHISPER_ENGINE.get(); }

qv::expected<void, std::string> whisper_init() { return whisper_init_with({}); }

qv::expected<void, std::string> whisper_init_with(WhisperEngine::Options options) {
    // The factory reads the directory when it runs, not when it is passed in, and hands on an
    // empty optional if none was set. It moves the options out, so they serve for one run only.
    return WHISPER_ENGINE.init(
        [&] { return WhisperEngine::new_with_models_dir(get_models_directory(), std::move(options)); },
        "Failed to initialize whisper engine: ");
}

// Builds the list without an engine: one record per catalogue entry, in catalogue order, whether
// or not its file exists. Files in the folder that the catalogue does not name are not listed.
qv::expected<std::vector<ModelInfo>, std::string> discover_models_standalone() {
    const auto dir = get_models_directory();
    if (!dir) return qv::unexpected(std::string("Models directory not initialized"));
    qv::log::info(COMMANDS_LOG_TARGET, "Scanning for Whisper models in: {}", dir->string());
    std::vector<ModelInfo> list;
    std::size_t available = 0;
    for (const auto& e : whisper_catalogue()) {
        ModelInfo info{e.name,        *dir / e.file_name,    e.size_mb, e.accuracy, e.speed,
                       e.description, ModelStatus::missing()};
        std::error_code ec;
        const auto size = fs::file_size(info.path, ec);
        // The error code has to be tested first: on failure file_size returns the largest possible
        // value, which would pass the size test. Only the size is judged, not the content, so a
        // file of 1,048,575 bytes stays missing and one of 1,048,576 counts as available.
        if (!ec && size >= 1'048'576) {
            info.status = ModelStatus::available();
            ++available;
        }
        list.push_back(std::move(info));
    }
    qv::log::info(COMMANDS_LOG_TARGET, "Found {} downloaded Whisper models", available);
    return list;
}

namespace {

constexpr const char* NO_ENGINE = "Whisper engine not initialized";

// Returns nothing, so a command's result does not depend on whether its event could be delivered.
void emit_logged(qv::shell::EventEmitter& events, const std::string& event, const Json& payload,
                 const char* failure_text) {
    qv::shell::emit_or_log(events, event, payload, COMMANDS_LOG_TARGET, failure_text);
}

Json model_list(const std::vector<ModelInfo>& models) {
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    Json list = Json::array();
    for (const auto& m : models) list.push_back(m.to_json());
    return list;
}

}  // namespace

CommandResult whisper_init_command() {
    if (auto r = whisper_init(); !r) return qv::unexpected(r.error());
    return Json(nullptr);
}

CommandResult whisper_get_available_models() {
    // The local shared_ptr keeps the engine alive for the whole call, even if the slot were given
    // another one meanwhile.
    auto engine = whisper_engine();
    if (!engine) {
        qv::log::info(COMMANDS_LOG_TARGET, "Whisper engine not initialized, scanning models directory directly");
        auto list = discover_models_standalone();
        if (!list) return qv::unexpected(list.error());
        return model_list(*list);
    }
    return model_list(engine->discover_models());
}

CommandResult whisper_has_available_models() { return qv::audio::transcription::has_available_models(whisper_engine()); }

CommandResult whisper_load_model(const std::string& model_name, qv::shell::EventEmitter& events) {
    // The texts are filled in by position and mostly share one type, so swapping two would still
    // compile and send the wrong event name.
    static constexpr qv::audio::transcription::ModelLoadWording wording{
        COMMANDS_LOG_TARGET,       NO_ENGINE,           "model-loading-started", "model-loading-failed",
        "model-loading-completed", "Failed to load model: ", false};
    return qv::audio::transcription::load_model_announced(whisper_engine(), model_name, events, wording);
}

CommandResult whisper_get_current_model() { return qv::audio::transcription::current_model(whisper_engine(), NO_ENGINE); }

CommandResult whisper_is_model_loaded() { return qv::audio::transcription::model_loaded(whisper_engine(), NO_ENGINE); }

CommandResult whisper_transcribe_audio(std::vector<float> audio_data) {
    // The guard is held until the function returns, so it covers the whole decoding. Because it
    // comes first, a caller who gets no lock sees the lock's error even when there is no engine
    // either.
    auto guard = qv::audio::try_acquire_batch_engine_lock();
    if (!guard) return qv::unexpected(guard.error());
    auto engine = whisper_engine();
    if (!engine) return qv::unexpected(std::string(NO_ENGINE));
    // Read anew for each call, so a changed preference applies from the next transcription on.
    auto language = qv::audio::transcription::get_language_preference_internal();
    auto text = engine->transcribe_audio(std::move(audio_data), std::move(language));
    if (!text) return qv::unexpected(fmt::format("Transcription failed: {}", text.error()));
    return Json(std::move(*text));
}

CommandResult whisper_get_models_directory() {
    return qv::audio::transcription::models_directory(whisper_engine(), NO_ENGINE);
}

// Holds the same lock as whisper_transcribe_audio for as long as the download runs. The outcome is
// told twice, by an event and by the returned result, except after a cancellation.
CommandResult whisper_download_model(const std::string& model_name, qv::shell::EventEmitter& events) {
    auto guard = qv::audio::try_acquire_batch_engine_lock();
    if (!guard) return qv::unexpected(guard.error());
    auto engine = whisper_engine();
    if (!engine) return qv::unexpected(std::string(NO_ENGINE));
    // The emitter is captured by reference, so the callback must not be called after the download
    // has returned; the name is a copy of its own.
    auto progress = [name = model_name, &events](std::uint8_t pct) {
        qv::log::info(COMMANDS_LOG_TARGET, "Download progress for {}: {}%", name, pct);
        emit_logged(events, "model-download-progress", Json{{"modelName", name}, {"progress", pct}},
                    "Failed to emit download progress event: {}");
    };
    auto result = engine->download_model(model_name, progress);
    if (result) {
        emit_logged(events, "model-download-complete", Json{{"modelName", model_name}},
                    "Failed to emit download complete event: {}");
        return Json(nullptr);
    }
    // A cancellation is not a failure: the command returns null as on success, but sends neither
    // the complete nor the error event, so a listener must not wait for one of them.
    if (result.error().cancelled) {
        qv::log::info(COMMANDS_LOG_TARGET, "Download cancelled for {}", model_name);
        return Json(nullptr);
    }
    const std::string& text = result.error().message;
    // The event carries the bare error text and the result a prefixed one: "disk full" in the
    // event becomes "Failed to download model: disk full" in the result.
    emit_logged(events, "model-download-error", Json{{"modelName", model_name}, {"error", text}},
                "Failed to emit download error event: {}");
    return qv::unexpected(fmt::format("Failed to download model: {}", text));
}

CommandResult whisper_cancel_download(const std::string& model_name) {
    return whisper_cancel_download_within(model_name, std::chrono::seconds(5));
}

// Takes no batch lock here, since the download it is meant to stop is holding that lock. The limit
// is a parameter so that a caller can choose another wait than the five seconds of
// whisper_cancel_download.
CommandResult whisper_cancel_download_within(const std::string& model_name, std::chrono::milliseconds limit) {
    return qv::audio::transcription::cancel_download(whisper_engine(), model_name, limit, NO_ENGINE,
                                                     "Failed to cancel download: ");
}

CommandResult whisper_delete_corrupted_model(const std::string& model_name) {
    return qv::audio::transcription::delete_model(whisper_engine(), model_name, NO_ENGINE,
                                                  "Failed to delete model: ");
}

// The picker at the end takes the first model of the list. front() needs at least one element, so
// it may run only after the empty case has been answered with the text about missing models.
CommandResult whisper_validate_model_ready() {
    return qv::audio::transcription::validate_model_ready(
        whisper_engine(), NO_ENGINE,
        "No Whisper models are available. Please download a model to enable transcription.",
        "Failed to load model ",
        [](const std::vector<ModelInfo>& available) -> const ModelInfo& { return available.front(); });
}

// Works from the stored directory and not from the engine, so the folder can be opened even when
// engine creation failed or has not finished.
CommandResult open_models_folder(qv::platform::FolderOpener& opener) {
    auto folder = get_models_directory();
    if (!folder) return qv::unexpected(std::string("Models directory not initialized"));
    // The folder is made before it is opened, as it need not exist before a first download.
    if (auto made = qv::fsx::make_private_folder(*folder); !made)
        return qv::unexpected(
            fmt::format("Failed to create directory: {}", io_error_text(made.error().value())));
    if (auto r = opener.open(fs::path(qv::text::lossy_utf8(folder->string()))); !r)
        return qv::unexpected(fmt::format("Failed to open folder: {}", r.error()));
    qv::log::info(COMMANDS_LOG_TARGET, "Opened models folder: {}", folder->string());
    return Json(nullptr);
}

// Binds each command name to its function. The names and the argument keys such as "modelName" are
// what callers use, so a change here breaks them.
void register_commands(qv::shell::CommandTable& t) {
    using qv::shell::arg;
    using qv::shell::Exec;
    using qv::shell::path_arg;
    using qv::shell::state;
    using Services = std::shared_ptr<WhisperServices>;
    t.add("whisper_init", Exec::Task, []() { return whisper_init_command(); });
    t.add("whisper_get_available_models", Exec::Task, []() { return whisper_get_available_models(); });
    // The binders after the handler supply its parameters in the same order: first the shared
    // services, then the model name. The services are those start_up hands to the app.
    t.add(
        "whisper_load_model", Exec::Task,
        [](Services services, std::string model_name) {
            return whisper_load_model(model_name, *services->events);
        },
        state<WhisperServices>("services"), path_arg<std::string>("modelName"));
    t.add("whisper_get_current_model", Exec::Task, []() { return whisper_get_current_model(); });
    t.add("whisper_is_model_loaded", Exec::Task, []() { return whisper_is_model_loaded(); });
    t.add(
        "whisper_transcribe_audio", Exec::Task,
        [](std::vector<float> audio_data) { return whisper_transcribe_audio(std::move(audio_data)); },
        arg<std::vector<float>>("audioData"));
    t.add("whisper_get_models_directory", Exec::Task, []() { return whisper_get_models_directory(); });
    t.add(
        "whisper_download_model", Exec::Task,
        [](Services services, std::string model_name) {
            return whisper_download_model(model_name, *services->events);
        },
        state<WhisperServices>("services"), path_arg<std::string>("modelName"));
    t.add(
        "whisper_cancel_download", Exec::Task,
        [](std::string model_name) { return whisper_cancel_download(model_name); },
        path_arg<std::string>("modelName"));
    t.add(
        "whisper_delete_corrupted_model", Exec::Task,
        [](std::string model_name) { return whisper_delete_corrupted_model(model_name); },
        path_arg<std::string>("modelName"));
    t.add("whisper_has_available_models", Exec::Task, []() { return whisper_has_available_models(); });
    t.add("whisper_validate_model_ready", Exec::Task, []() { return whisper_validate_model_ready(); });
    t.add(
        "open_models_folder", Exec::Task,
        [](Services services) { return open_models_folder(*services->folder_opener); },
        state<WhisperServices>("services"));
}

qv::expected<void, std::string> start_up(qv::shell::App& app) {
    auto services = std::make_shared<WhisperServices>();
    services->events = std::make_shared<qv::shell::AppEventEmitter>(app);
    // Registered before the directory is looked up, so the services are in place even when that
    // lookup fails and start_up returns early.
    app.manage<WhisperServices>(std::move(services));
    auto dir = app.path().app_data_dir();
    if (!dir) return qv::unexpected(std::string("Failed to get app data dir"));
    set_models_directory(*dir);
    // The directory is already set here, as the task needs it. Start-up does not wait for the
    // task: a failed engine creation is only logged, and start_up still reports success.
    qv::rt::spawn("whisper-init", [] {
        if (auto r = whisper_init(); !r)
            qv::log::error("app_lib", "Failed to initialize Whisper engine on startup: {}", r.error());
    }).detach();
    return {};
}

}  // namespace qv::whisper_engine
