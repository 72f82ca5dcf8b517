/*
 * Answers the shell's Parakeet commands on top of one engine slot shared by the whole process.
 * start_up registers the services, records the models directory and only then starts a background
 * task that creates the engine, since creation reads that directory. Commands that work on the
 * engine fetch a shared pointer to it per call, and that pointer may still be null. Transcription
 * and download also try for the batch engine lock. A download reports its progress and outcome as
 * events, and the command's own result tells success from failure.
 */
#include "parakeet_engine/commands.hpp"

#include <fmt/format.h>

#include <mutex>
#include <system_error>

#include "audio/engine_lifecycle_lock.hpp"
#include "audio/transcription/engine_commands.hpp"
#include "platform/paths.hpp"
#include "rt/executor.hpp"
#include "shell/commands.hpp"
#include "util/log.hpp"
#include "util/private_folder.hpp"
#include "util/text.hpp"

namespace qv::parakeet_engine {

namespace fs = std::filesystem;

namespace {

constexpr const char* NO_ENGINE = "Parakeet engine not initialized";

// start_up sets this before the engine is created; the factory in parakeet_init_with reads it when
// it runs.
qv::audio::transcription::ModelsDirectory MODELS_DIR;
qv::audio::transcription::EngineSlot<ParakeetEngine> PARAKEET_ENGINE;

// Returns nothing, so an event that cannot be delivered does not change the outcome of the
// download that sent it.
void emit_logged(qv::shell::EventEmitter& events, const std::string& event, const Json& payload,
                 const char* failure_text) {
    qv::shell::emit_or_log(events, event, payload, COMMANDS_LOG_TARGET, failure_text);
}

}  // namespace

void set_models_directory(const fs::path& app_data_dir) {
    MODELS_DIR.set(app_data_dir, COMMANDS_LOG_TARGET, "Parakeet models directory");
}

std::optional<fs::path> get_models_directory() { return MODELS_DIR.get(); }

// The caller shares ownership, so the engine stays alive until the command using it ends. The
// result can be null and must be tested, or passed to a helper along with the missing-engine text.
std::shared_ptr<ParakeetEngine> parakeet_engine() { return PARAKEET_ENGINE.get(); }

void end_model_preparation() {
    if (auto engine = parakeet_engine()) engine->stop_preparation();
}

CommandResult parakeet_init() { return parakeet_init_with(ParakeetEngine::Options{}); }

CommandResult parakeet_init_with(ParakeetEngine::Options options) {
    // The factory captures by reference and moves `options` away, so it must run at most once and
    // before this function returns. The models directory is read at that moment, not earlier.
    auto r = PARAKEET_ENGINE.init(
        [&] { return ParakeetEngine::new_with_models_dir(get_models_directory(), std::move(options)); },
        "Failed to initialize Parakeet engine: ");
    if (!r) return qv::unexpected(std::move(r).error());
    return Json(nullptr);
}

CommandResult parakeet_get_available_models() {
    auto engine = parakeet_engine();
    if (!engine) return qv::unexpected(std::string(NO_ENGINE));
    Json list = Json::array();
    // Finding no models gives an empty array, not an error; only a missing engine fails.
    for (const auto& m : engine->discover_models()) list.push_back(m.to_json());
    return list;
}

CommandResult parakeet_has_available_models() {
    return qv::audio::transcription::has_available_models(parakeet_engine());
}

CommandResult parakeet_load_model(const std::string& model_name, qv::shell::EventEmitter& events) {
    // Texts and event names for the shared loader, matched by position: log target, missing-engine
    // text, the started, failed and completed events, then the error prefix. Swapping two strings
    // would still compile.
    static constexpr qv::audio::transcription::ModelLoadWording wording{COMMANDS_LOG_TARGET,
                                                                        NO_ENGINE,
                                                                        "parakeet-model-loading-started",
                                                                        "parakeet-model-loading-failed",
                                                                        "parakeet-model-loading-completed",
                                                                        "Failed to load Parakeet model: ",
                                                                        true};
    return qv::audio::transcription::load_model_announced(parakeet_engine(), model_name, events, wording);
}

CommandResult parakeet_get_current_model() {
    return qv::audio::transcription::current_model(parakeet_engine(), NO_ENGINE);
}

CommandResult parakeet_is_model_loaded() {
    return qv::audio::transcription::model_loaded(parakeet_engine(), NO_ENGINE);
}

CommandResult parakeet_validate_model_ready() {
    return qv::audio::transcription::validate_model_ready(
        parakeet_engine(), NO_ENGINE,
        "No Parakeet models are available. Please download a model to enable fast transcription.",
        "Failed to load Parakeet model ", [](const std::vector<ModelInfo>& available) -> const ModelInfo& {
            // The first Int8 model in list order wins, otherwise the first model of the list: with
            // one non-Int8 entry followed by two Int8 ones, the second entry is chosen. The result
            // is a reference into `available`, and front() needs that list to be non-empty.
            for (const auto& m : available)
                if (m.quantization == QuantizationType::Int8) return m;
            return available.front();
        });
}

CommandResult parakeet_get_models_directory() {
    return qv::audio::transcription::models_directory(parakeet_engine(), NO_ENGINE);
}

CommandResult parakeet_delete_corrupted_model(const std::string& model_name) {
    return qv::audio::transcription::delete_model(parakeet_engine(), model_name, NO_ENGINE,
                                                  "Failed to delete Parakeet model: ");
}

CommandResult open_parakeet_models_folder(FolderOpener& opener) {
    // Needs only the directory, not the engine. The folder is created before it is opened, so the
    // command also works before a first download.
    auto models = get_models_directory();
    if (!models) return qv::unexpected(std::string("Parakeet models directory not initialized"));
    const fs::path folder = *models / "parakeet";
    if (auto made = qv::fsx::make_private_folder(folder); !made)
        return qv::unexpected(fmt::format("Failed to create directory: {}", made.error().message()));
    if (auto r = opener.open(folder); !r)
        return qv::unexpected(fmt::format("Failed to open folder: {}", r.error()));
    qv::log::info(COMMANDS_LOG_TARGET, "Opened Parakeet models folder: {}", folder.string());
    return Json(nullptr);
}

CommandResult parakeet_transcribe_audio(std::vector<float> audio_data) {
    // Held until return, so the lock covers the whole transcription. If it cannot be had, the
    // command fails with the guard's own text before the engine is looked up.
    auto guard = qv::audio::try_acquire_batch_engine_lock();
    if (!guard) return qv::unexpected(guard.error());
    auto engine = parakeet_engine();
    if (!engine) return qv::unexpected(std::string(NO_ENGINE));
    auto text = engine->transcribe_audio(std::move(audio_data));
    if (!text) return qv::unexpected(fmt::format("Parakeet transcription failed: {}", text.error()));
    return Json(*text);
}

CommandResult parakeet_download_model(const std::string& model_name, const ParakeetServices& services) {
    qv::shell::EventEmitter& events = *services.events;
    // Kept for the whole download, which therefore competes with parakeet_transcribe_audio for the
    // same lock.
    auto guard = qv::audio::try_acquire_batch_engine_lock();
    if (!guard) return qv::unexpected(guard.error());
    auto engine = parakeet_engine();
    if (!engine) return qv::unexpected(std::string(NO_ENGINE));
    // The name is copied but the emitter is only referenced, so the reporter must not be called
    // once `services` has released it.
    auto reporter = [name = model_name, &events](const DownloadProgress& p) {
        qv::log::info(COMMANDS_LOG_TARGET, "Parakeet download progress for {}: {} MB / {} MB ({} MB/s) - {}%",
                      name, qv::text::one_decimal(p.downloaded_mb), qv::text::one_decimal(p.total_mb),
                      qv::text::one_decimal(p.speed_mbps), p.progress);
        // Members in ascending byte order of their names.
        Json payload{{"downloaded_bytes", p.downloaded_bytes},
                     {"downloaded_mb", p.downloaded_mb},
                     {"modelName", name},
                     {"progress", p.progress},
                     {"speed_mbps", p.speed_mbps},
                     {"status", p.progress == 100 ? "completed" : "downloading"},
                     {"total_bytes", p.total_bytes},
                     {"total_mb", p.total_mb}};
        // A progress of 99 is sent as "downloading" and 100 as "completed", yet the separate
        // complete event follows only after the engine call has returned success.
        emit_logged(events, "parakeet-model-download-progress", payload,
                    "Failed to emit parakeet download progress event: {}");
    };
    engine->discover_models();  // discovery cannot fail; it makes available_models current
    auto result = engine->download_model_detailed(model_name, reporter);
    if (result) {
        emit_logged(events, "parakeet-model-download-complete", Json{{"modelName", model_name}},
                    "Failed to emit parakeet download complete event: {}");
        qv::log::info(COMMANDS_LOG_TARGET, "Parakeet model download complete - updating tray menu");
        services.tray->update_tray_menu();
        return Json(nullptr);
    }
    if (result.error().cancelled) {
        // A cancel is an expected end: the progress event carries "cancelled" with progress 0 and
        // no byte or speed members, and the command succeeds with null.
        emit_logged(events, "parakeet-model-download-progress",
                    Json{{"modelName", model_name}, {"progress", 0}, {"status", "cancelled"}},
                    "Failed to emit Parakeet cancellation event: {}");
        qv::log::info(COMMANDS_LOG_TARGET, "Parakeet download cancelled: {}", model_name);
        return Json(nullptr);
    }
    // The event carries this bare message, while the returned error puts a prefix before it.
    const std::string text = result.error().message;
    emit_logged(events, "parakeet-model-download-error", Json{{"error", text}, {"modelName", model_name}},
                "Failed to emit parakeet download error event: {}");
    return qv::unexpected(fmt::format("Failed to download Parakeet model: {}", text));
}

CommandResult parakeet_retry_download(const std::string& model_name, const ParakeetServices& services) {
    qv::log::info(COMMANDS_LOG_TARGET, "Retrying download for: {}", model_name);
    // Checked ahead of the lock, so a retry without an engine reports that even while the lock is
    // busy; a plain download would report the lock first.
    if (!parakeet_engine()) return qv::unexpected(std::string(NO_ENGINE));
    return parakeet_download_model(model_name, services);
}

CommandResult parakeet_cancel_download(const std::string& model_name) {
    return parakeet_cancel_download_within(model_name, std::chrono::seconds(5));
}

CommandResult parakeet_cancel_download_within(const std::string& model_name,
                                              std::chrono::milliseconds limit) {
    // No batch engine lock is taken here: the running download holds it until it returns, so
    // requiring it would refuse the cancel.
    return qv::audio::transcription::cancel_download(parakeet_engine(), model_name, limit, NO_ENGINE,
                                                     "Failed to cancel Parakeet download: ");
}

// Binds the command names to the functions above. The descriptors after a lambda supply its
// parameters in the same order, so both lists must match: the state for `services`, then
// "modelName" for `model_name`.
void register_commands(qv::shell::CommandTable& t) {
    using qv::shell::arg;
    using qv::shell::Exec;
    using qv::shell::path_arg;
    using qv::shell::state;
    using Services = std::shared_ptr<ParakeetServices>;
    t.add("parakeet_init", Exec::Task, []() { return parakeet_init(); });
    t.add("parakeet_get_available_models", Exec::Task, []() { return parakeet_get_available_models(); });
    t.add("parakeet_has_available_models", Exec::Task, []() { return parakeet_has_available_models(); });
    t.add(
        "parakeet_load_model", Exec::Task,
        [](Services services, std::string model_name) {
            return parakeet_load_model(model_name, *services->events);
        },
        state<ParakeetServices>("services"), path_arg<std::string>("modelName"));
    t.add("parakeet_get_current_model", Exec::Task, []() { return parakeet_get_current_model(); });
    t.add("parakeet_is_model_loaded", Exec::Task, []() { return parakeet_is_model_loaded(); });
    t.add("parakeet_validate_model_ready", Exec::Task, []() { return parakeet_validate_model_ready(); });
    t.add("parakeet_get_models_directory", Exec::Task, []() { return parakeet_get_models_directory(); });
    t.add(
        "parakeet_delete_corrupted_model", Exec::Task,
        [](std::string model_name) { return parakeet_delete_corrupted_model(model_name); },
        path_arg<std::string>("modelName"));
    t.add(
        "open_parakeet_models_folder", Exec::Task,
        [](Services services) { return open_parakeet_models_folder(*services->folder_opener); },
        state<ParakeetServices>("services"));
    t.add(
        "parakeet_transcribe_audio", Exec::Task,
        [](std::vector<float> audio_data) { return parakeet_transcribe_audio(std::move(audio_data)); },
        arg<std::vector<float>>("audioData"));
    // The shared pointer taken by value keeps the services, and with them the emitter the progress
    // reporter refers to, alive until the download returns.
    t.add(
        "parakeet_download_model", Exec::Task,
        [](Services services, std::string model_name) {
            return parakeet_download_model(model_name, *services);
        },
        state<ParakeetServices>("services"), path_arg<std::string>("modelName"));
    t.add(
        "parakeet_retry_download", Exec::Task,
        [](Services services, std::string model_name) {
            return parakeet_retry_download(model_name, *services);
        },
        state<ParakeetServices>("services"), path_arg<std::string>("modelName"));
    t.add(
        "parakeet_cancel_download", Exec::Task,
        [](std::string model_name) { return parakeet_cancel_download(model_name); },
        path_arg<std::string>("modelName"));
}

qv::expected<void, std::string> start_up(qv::shell::App& app,
                                         std::shared_ptr<qv::shell::TrayRefresher> tray) {
    // The folder opener keeps the default from ParakeetServices, and so does the tray when none is
    // passed in.
    auto services = std::make_shared<ParakeetServices>();
    services->events = std::make_shared<qv::shell::AppEventEmitter>(app);
    if (tray) services->tray = std::move(tray);
    app.manage<ParakeetServices>(std::move(services));
    auto dir = app.path().app_data_dir();
    if (!dir) return qv::unexpected(std::string("Failed to get app data dir"));
    set_models_directory(*dir);
    // Detached, so start_up returns without waiting and an init failure is logged instead of
    // returned. A command that arrives before the task finishes can find no engine. Copies are
    // prepared only after a successful init.
    qv::rt::spawn("parakeet-init", [] {
        if (auto r = parakeet_init(); !r)
            qv::log::error("app_lib", "Failed to initialize Parakeet engine on startup: {}", r.error());
        // A model downloaded by an earlier launch (or copied in) may still lack its optimised copies.
        else if (auto engine = parakeet_engine())
            engine->prepare_copies_later();
    }).detach();
    return {};
}

}  // namespace qv::parakeet_engine
