#pragma once
// The built-in AI commands over the model manager held in ModelManagerState, the ranking of the
// built-in summary models and the model recommended for this machine's memory.
//
// Manager access: list, info, readiness, best available model and download build the manager on
// first use when start-up has not (init_model_manager); deletion and cancellation never do, and
// answer "Model manager not initialized" while the state is empty. The state's lock is never held
// across manager work.
//
// "builtin-ai-download-progress" payloads have their keys in alphabetical order, in four forms:
// downloading (progress at most 99 until the file is in place), completed, error and cancelled.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/event_emitter.hpp"
#include "summary/summary_engine/model_manager.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

namespace qv::shell {
class App;
class CommandTable;
}  // namespace qv::shell

namespace qv::summary::summary_engine {

inline constexpr const char* COMMANDS_LOG_TARGET = "app_lib::summary::summary_engine::commands";
inline constexpr const char* DOWNLOAD_PROGRESS_EVENT = "builtin-ai-download-progress";

using CommandResult = qv::expected<Json, std::string>;
// The machine's total physical memory in bytes, when known.
using MemoryProbe = std::function<std::optional<std::uint64_t>()>;

// sysconf's physical pages times the page size.
std::optional<std::uint64_t> physical_memory_bytes();

// "qwen3.5:9b" 5, "qwen3.5:4b" 4, "qwen3.5:2b" 3, "gemma3:4b" 2, "gemma3:1b" 1, anything else 0
// (exact, case-sensitive).
std::uint8_t summary_model_priority(std::string_view name);
// "qwen3.5:9b" from 24 GiB, "qwen3.5:4b" from 14 GiB, else "qwen3.5:2b" (unknown memory counts as 0).
// Logs the memory found.
std::string get_recommended_summary_model_for_current_system(
    const MemoryProbe& memory = physical_memory_bytes);

// What the built-in AI commands need of the program: where their events go, the application data
// folder (managers are built over <app data>/models/summary), the download limits of those managers
// and the memory probe. The program registers one as managed state at start-up
// (start_model_manager); the command table reads it with state<BuiltinAiServices>.
struct BuiltinAiServices {
    std::shared_ptr<shell::EventEmitter> events;
    std::function<qv::expected<std::filesystem::path, std::string>()> app_data_dir;
    DownloadLimits limits;
    MemoryProbe memory = physical_memory_bytes;
};

// The recommendation with the program's memory probe (the chooser behind the fresh database's
// default model); the shipped probe when no services are registered.
std::string recommended_summary_model(shell::App& app);

// Builds a manager, initialises it and stores it in `state`, replacing any manager held there; on
// failure the state is left as it was.
qv::expected<std::shared_ptr<ModelManager>, std::string> init_model_manager(const BuiltinAiServices& services,
                                                                            ModelManagerState& state);
// The start-up task's body, with its log lines; an error leaves the state empty.
qv::expected<void, std::string> init_model_manager_at_startup(const BuiltinAiServices& services,
                                                              ModelManagerState& state);
// Registers the program's BuiltinAiServices and starts init_model_manager_at_startup as a task; a
// failure is only logged.
void start_model_manager(shell::App& app);

// The commands; arguments are already extracted.
CommandResult builtin_ai_list_models(const BuiltinAiServices& services, ModelManagerState& state);
CommandResult builtin_ai_get_model_info(const BuiltinAiServices& services, ModelManagerState& state,
                                        const std::string& model_name);
CommandResult builtin_ai_is_model_ready(const BuiltinAiServices& services, ModelManagerState& state,
                                        const std::string& model_name, std::optional<bool> refresh);
CommandResult builtin_ai_get_available_summary_model(const BuiltinAiServices& services,
                                                     ModelManagerState& state);
CommandResult builtin_ai_delete_model(ModelManagerState& state, const std::string& model_name);
CommandResult builtin_ai_get_recommended_model(const BuiltinAiServices& services);
CommandResult builtin_ai_download_model(const BuiltinAiServices& services, ModelManagerState& state,
                                        const std::string& model_name);
CommandResult builtin_ai_cancel_download(const BuiltinAiServices& services, ModelManagerState& state,
                                         const std::string& model_name);

// Adds the eight commands to the program's command table.
void register_commands(shell::CommandTable& table);

}  // namespace qv::summary::summary_engine
