/*
 * Answers the interface's requests about the built-in summary models: listing, readiness,
 * download, cancelling, deletion and which model suits the machine. The commands share one
 * ModelManager kept in ModelManagerState, built by a background task at start-up or, if that has
 * not succeeded, by the first command that needs it. Deleting and cancelling do not build one and
 * fail when the state is empty. Results go back as JSON, while download progress also goes out as
 * events. The last function binds each command to its name and to the sources of its arguments.
 */
#include "summary/summary_engine/commands.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "platform/build_os.hpp"
#include "rt/executor.hpp"
#include "shell/app.hpp"
#include "shell/commands.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qv::summary::summary_engine {

namespace fs = std::filesystem;

namespace {

constexpr const char* TARGET = COMMANDS_LOG_TARGET;
constexpr const char* NOT_INITIALIZED = "Model manager not initialized";

// A new manager over <app data>/models/summary, initialised (the folder scanned).
qv::expected<std::shared_ptr<ModelManager>, std::string> create_manager(const BuiltinAiServices& services) {
    // The directory callback may be unset; that case becomes an ordinary error and ends as "Failed
    // to get app data dir: unknown path".
    auto dir = services.app_data_dir
                   ? services.app_data_dir()
                   : qv::expected<fs::path, std::string>(qv::unexpected(std::string("unknown path")));
    if (!dir) return qv::unexpected(fmt::format("Failed to get app data dir: {}", dir.error()));
    auto manager = ModelManager::new_with_models_dir(*dir / "models" / "summary", services.limits);
    if (!manager) return qv::unexpected(fmt::format("Failed to create ModelManager: {}", manager.error()));
    // The manager is handed out only after init() succeeds. One that fails is dropped here and
    // does not reach the state, so a later command starts afresh.
    if (auto ready = (*manager)->init(); !ready)
        return qv::unexpected(fmt::format("Failed to initialize ModelManager: {}", ready.error()));
    return *manager;
}

// The manager in the state, building it first when the state is empty.
qv::expected<std::shared_ptr<ModelManager>, std::string> manager_with_init(const BuiltinAiServices& services,
                                                                           ModelManagerState& state) {
    // A start-up failure is repaired here: the state is still empty, so the command builds the
    // manager itself and reports the error only if that fails too.
    if (!state.get()) {
        if (auto built = init_model_manager(services, state); !built)
            return qv::unexpected(fmt::format("Failed to initialize model manager: {}", built.error()));
    }
    // Read back from the state, so the command works with the manager stored there, which the
    // other commands share.
    auto manager = state.get();
    if (!manager) return qv::unexpected(std::string(NOT_INITIALIZED));
    return manager;
}

// A lost event is not the command's failure.
void emit(const BuiltinAiServices& services, const Json& payload) {
    // Without an emitter nothing is sent and the command goes on as usual.
    if (services.events) (void)services.events->emit(DOWNLOAD_PROGRESS_EVENT, payload);
}

// The payloads, keys in alphabetical order.
Json downloading_payload(const std::string& model, const ModelDownloadProgress& p) {
    return Json{{"downloaded_mb", p.downloaded_mb}, {"model", model},          {"progress", p.progress},
                {"speed_mbps", p.speed_mbps},       {"status", "downloading"}, {"total_mb", p.total_mb}};
}
Json completed_payload(const std::string& model) {
    // The figures are fixed and the sizes are 0, not the model's real size, so a receiver has to
    // go by the status and must not compute progress from the megabytes.
    return Json{{"downloaded_mb", 0}, {"model", model},        {"progress", 100},
                {"speed_mbps", 0},    {"status", "completed"}, {"total_mb", 0}};
}
Json error_payload(const std::string& model, const std::string& error) {
    // The only payload with an "error" key; progress falls back to 0 whatever had been downloaded.
    return Json{{"downloaded_mb", 0}, {"error", error},    {"model", model}, {"progress", 0},
                {"speed_mbps", 0},    {"status", "error"}, {"total_mb", 0}};
}
Json cancelled_payload(const std::string& model) {
    // Carries no sizes or speed, unlike the other three, so a receiver must not expect those keys.
    return Json{{"model", model}, {"progress", 0}, {"status", "cancelled"}};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Ranking and recommendation

std::optional<std::uint64_t> physical_memory_bytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    // sysconf reports failure as -1. Without this test the casts below would turn it into an
    // enormous amount of memory.
    if (pages <= 0 || page_size <= 0) return std::nullopt;
    // Both factors are widened before multiplying, so the product does not overflow where long has
    // 32 bits. For example, 4194304 pages of 4096 bytes give 17179869184 bytes, which is 16 GiB.
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

// Ranks a model by exact name, higher being preferred. The numbers matter only relative to each
// other, so a new model needs a place in this order.
std::uint8_t summary_model_priority(std::string_view name) {
    constexpr std::pair<std::string_view, std::uint8_t> RANKS[] = {
        {"qwen3.5:9b", 5}, {"qwen3.5:4b", 4}, {"qwen3.5:2b", 3}, {"gemma3:4b", 2}, {"gemma3:1b", 1}};
    for (const auto& [model, rank] : RANKS)
        if (model == name) return rank;
    // An unlisted model ranks lowest but is not excluded: builtin_ai_get_available_summary_model
    // still picks it when no ranked model is available.
    return 0;
}

std::string get_recommended_summary_model_for_current_system(const MemoryProbe& memory) {
    constexpr std::uint64_t GIB = 1ull << 30;
    // A missing probe and a probe without an answer both count as 0 bytes, which leads to the
    // smallest recommendation below instead of an error.
    const std::uint64_t bytes = memory ? memory().value_or(0) : 0;
    qv::log::info(TARGET, "System RAM detected: {} GB, Platform: {}", bytes / GIB,
                  platform::macos_or_linux("macOS", "Linux"));
    // Tested from the largest limit down, each limit included: exactly 24 GiB gives the 9b model,
    // 16 GiB the 4b, and anything under 14 GiB the 2b. The comparison uses bytes; only the logged
    // figure is rounded down to whole units.
    if (bytes >= 24 * GIB) return "qwen3.5:9b";
    if (bytes >= 14 * GIB) return "qwen3.5:4b";
    return "qwen3.5:2b";
}

// Works before the services are registered: it then measures memory with physical_memory_bytes
// instead of their probe.
std::string recommended_summary_model(shell::App& app) {
    auto services = app.try_state<BuiltinAiServices>();
    return get_recommended_summary_model_for_current_system(services ? services->memory
                                                                     : physical_memory_bytes);
}

// ---------------------------------------------------------------------------------------------
// Initialisation

qv::expected<std::shared_ptr<ModelManager>, std::string> init_model_manager(const BuiltinAiServices& services,
                                                                            ModelManagerState& state) {
    auto manager = create_manager(services);
    if (!manager) return manager;
    // Stored only after a successful build, so a failure leaves whatever the state held before.
    state.store(*manager);
    qv::log::info(MODEL_MANAGER_LOG_TARGET, "Built-in AI model manager initialized");
    return manager;
}

// Does the same build and store as init_model_manager, but gives the start-up task only success or
// the error, since that task has no use for the manager.
qv::expected<void, std::string> init_model_manager_at_startup(const BuiltinAiServices& services,
                                                              ModelManagerState& state) {
    auto manager = create_manager(services);
    if (!manager) return qv::unexpected(manager.error());
    state.store(*manager);
    qv::log::info(TARGET, "ModelManager initialized at startup");
    return {};
}

void start_model_manager(shell::App& app) {
    auto services = std::make_shared<BuiltinAiServices>();
    services->events = std::make_shared<shell::AppEventEmitter>(app);
    // The callback holds the application by reference, so the application must outlive these
    // services.
    services->app_data_dir = [&app] { return app.path().app_data_dir(); };
    // Registered before the task starts, so commands can reach the services while the first scan
    // is still running.
    app.manage<BuiltinAiServices>(services);
    // The task owns the services and the state through shared pointers. Its failure is logged and
    // does not stop the program, because manager_with_init tries again later.
    app.spawn("model-manager-init", [services, state = app.state<ModelManagerState>()] {
        if (auto r = init_model_manager_at_startup(*services, *state); r) {
            qv::log::info("app_lib", "ModelManager initialized successfully at startup");
        } else {
            qv::log::warn("app_lib", "Failed to initialize ModelManager at startup: {}", r.error());
            qv::log::warn("app_lib", "ModelManager will be lazy-initialized on first use");
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Commands

CommandResult builtin_ai_list_models(const BuiltinAiServices& services, ModelManagerState& state) {
    auto manager = manager_with_init(services, state);
    if (!manager) return qv::unexpected(manager.error());
    Json list = Json::array();
    // One record that cannot be turned into JSON fails the whole command, so the caller does not
    // get a shortened list. No models gives an empty array.
    for (const auto& info : (*manager)->list_models()) {
        auto j = info.to_json();
        if (!j) return qv::unexpected(j.error());
        list.push_back(std::move(*j));
    }
    return list;
}

CommandResult builtin_ai_get_model_info(const BuiltinAiServices& services, ModelManagerState& state,
                                        const std::string& model_name) {
    auto manager = manager_with_init(services, state);
    if (!manager) return qv::unexpected(manager.error());
    auto info = (*manager)->get_model_info(model_name);
    // An unknown name is answered with null and not with an error; an error here means the manager
    // or the conversion failed.
    if (!info) return Json(nullptr);
    return info->to_json();
}

CommandResult builtin_ai_is_model_ready(const BuiltinAiServices& services, ModelManagerState& state,
                                        const std::string& model_name, std::optional<bool> refresh) {
    auto manager = manager_with_init(services, state);
    if (!manager) return qv::unexpected(manager.error());
    // A caller that leaves refresh out gets the check without a refresh.
    const bool effective = refresh.value_or(false);
    const bool ready = (*manager)->is_model_ready(model_name, effective);
    qv::log::info(TARGET, "Model '{}' ready check (refresh={}): {}", model_name, effective, ready);
    return Json(ready);
}

CommandResult builtin_ai_get_available_summary_model(const BuiltinAiServices& services,
                                                     ModelManagerState& state) {
    auto manager = manager_with_init(services, state);
    if (!manager) return qv::unexpected(manager.error());
    // The scan comes before the listing so that the choice below rests on fresh statuses. If it
    // fails, the command fails and does not choose from older ones.
    if (auto scanned = (*manager)->scan_models(); !scanned)
        return qv::unexpected(fmt::format("Failed to scan models: {}", scanned.error()));
    // Emptiness, not rank 0, marks "nothing found yet", because 0 is also the rank of an unlisted
    // model.
    std::optional<std::string> best;
    std::uint8_t best_rank = 0;
    for (const auto& info : (*manager)->list_models()) {
        if (info.status.kind != ModelStatus::Kind::Available) continue;
        // With gemma3:4b (2), qwen3.5:4b (4) and an unlisted model (0) available in that order,
        // the first is taken, the second replaces it and the third does not, so the answer is
        // qwen3.5:4b.
        const std::uint8_t rank = summary_model_priority(info.name);
        // Among equal ranks the later record wins.
        if (!best || rank >= best_rank) {
            best = info.name;
            best_rank = rank;
        }
    }
    qv::log::info(TARGET, "Available summary model check: {}", qv::text::debug(best));
    // Null tells the caller that no model is available, which is a normal answer and not a
    // failure.
    return best ? Json(*best) : Json(nullptr);
}

CommandResult builtin_ai_delete_model(ModelManagerState& state, const std::string& model_name) {
    auto manager = state.get();
    if (!manager) return qv::unexpected(std::string(NOT_INITIALIZED));
    if (auto deleted = manager->delete_model(model_name); !deleted) return qv::unexpected(deleted.error());
    return Json(nullptr);
}

// Needs only the memory probe, so it works without a manager and says nothing about whether the
// model has been downloaded.
CommandResult builtin_ai_get_recommended_model(const BuiltinAiServices& services) {
    const std::string model = get_recommended_summary_model_for_current_system(services.memory);
    qv::log::info(TARGET, "Recommended summary model: {}", model);
    return Json(model);
}

CommandResult builtin_ai_download_model(const BuiltinAiServices& services, ModelManagerState& state,
                                        const std::string& model_name) {
    auto manager = manager_with_init(services, state);
    if (!manager) return qv::unexpected(manager.error());
    // Each progress report becomes an event while this call is still running; the command's own
    // result follows when the download has ended.
    auto done = (*manager)->download_model_detailed(model_name, [&](const ModelDownloadProgress& p) {
        emit(services, downloading_payload(model_name, p));
    });
    if (done) {
        emit(services, completed_payload(model_name));
        return Json(nullptr);
    }
    const std::string error = done.error();
    // Searching backwards from position 0 tests only the start of the text. A cancelled download
    // sends no error event, since builtin_ai_cancel_download announces the cancellation itself,
    // but the download command still returns the error to its caller.
    if (error.rfind("CANCELLED:", 0) != 0) emit(services, error_payload(model_name, error));
    return qv::unexpected(error);
}

CommandResult builtin_ai_cancel_download(const BuiltinAiServices& services, ModelManagerState& state,
                                         const std::string& model_name) {
    auto manager = state.get();
    if (!manager) return qv::unexpected(std::string(NOT_INITIALIZED));
    if (auto cancelled = manager->cancel_download(model_name); !cancelled)
        return qv::unexpected(cancelled.error());
    // Sent only after the manager has accepted the cancellation, so a refused one produces no
    // "cancelled" event.
    emit(services, cancelled_payload(model_name));
    return Json(nullptr);
}

// Each entry gives a name, how it is run, a handler and then one source per handler parameter. The
// sources must stand in the same order as the parameters, so a change to a handler's signature
// needs the same change in its list.
void register_commands(shell::CommandTable& t) {
    using shell::arg;
    using shell::Exec;
    using shell::path_arg;
    using Services = std::shared_ptr<BuiltinAiServices>;
    using State = std::shared_ptr<ModelManagerState>;
    // A small function and not a shared value, so each registration below gets its own source
    // object.
    const auto services = [] { return shell::state<BuiltinAiServices>("services"); };
    const auto state = [] { return shell::state<ModelManagerState>("state"); };

    t.add(
        "builtin_ai_list_models", Exec::Task,
        [](Services services, State s) { return builtin_ai_list_models(*services, *s); }, services(),
        state());
    t.add(
        "builtin_ai_get_model_info", Exec::Task,
        [](Services services, State s, std::string name) {
            return builtin_ai_get_model_info(*services, *s, name);
        },
        services(), state(), path_arg<std::string>("modelName"));
    // The refresh argument is optional to the handler as well, so the default is decided in one
    // place, builtin_ai_is_model_ready.
    t.add(
        "builtin_ai_is_model_ready", Exec::Task,
        [](Services services, State s, std::string name, std::optional<bool> refresh) {
            return builtin_ai_is_model_ready(*services, *s, name, refresh);
        },
        services(), state(), path_arg<std::string>("modelName"), arg<std::optional<bool>>("refresh"));
    t.add(
        "builtin_ai_get_available_summary_model", Exec::Task,
        [](Services services, State s) { return builtin_ai_get_available_summary_model(*services, *s); },
        services(), state());
    // Takes no services, because deletion neither builds a manager nor sends an event.
    t.add(
        "builtin_ai_delete_model", Exec::Task,
        [](State s, std::string name) { return builtin_ai_delete_model(*s, name); }, state(),
        path_arg<std::string>("modelName"));
    t.add(
        "builtin_ai_get_recommended_model", Exec::Task,
        [](Services services) { return builtin_ai_get_recommended_model(*services); }, services());
    // The handler receives its shared pointers and the name by value, so they stay alive for the
    // whole download, however long it takes.
    t.add(
        "builtin_ai_download_model", Exec::Task,
        [](Services services, State s, std::string name) {
            return builtin_ai_download_model(*services, *s, name);
        },
        services(), state(), path_arg<std::string>("modelName"));
    t.add(
        "builtin_ai_cancel_download", Exec::Task,
        [](Services services, State s, std::string name) {
            return builtin_ai_cancel_download(*services, *s, name);
        },
        services(), state(), path_arg<std::string>("modelName"));
}

}  // namespace qv::summary::summary_engine
