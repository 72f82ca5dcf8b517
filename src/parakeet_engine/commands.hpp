#pragma once
// The Parakeet commands the UI calls, and the process-wide state they share: MODELS_DIR (the
// models folder set at start-up) and PARAKEET_ENGINE (the one engine, filled once by parakeet_init
// and never emptied). The bodies do not know the window shell: events, the tray and the folder
// viewer come in a ParakeetServices object, which the command table reads from managed state.
//
// Lock order: the engine lifecycle lock first; PARAKEET_ENGINE before MODELS_DIR. Both mutexes are
// held only to copy or store their value (parakeet_init holds PARAKEET_ENGINE while it creates the
// engine, so concurrent initialisations create one engine).
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "parakeet_engine/parakeet_engine.hpp"
#include "platform/desktop_opener.hpp"
#include "shell/event_emitter.hpp"
#include "shell/tray_refresher.hpp"
#include "util/expected.hpp"

namespace qv::parakeet_engine {

inline constexpr const char* COMMANDS_LOG_TARGET = "app_lib::parakeet_engine::commands";

using Json = nlohmann::ordered_json;
using CommandResult = qv::expected<Json, std::string>;

// Shows a folder to the user.
using FolderOpener = qv::platform::FolderOpener;
// Starts `xdg-open <folder>` without waiting for it.
inline std::shared_ptr<FolderOpener> xdg_folder_opener() { return qv::platform::desktop_folder_opener(); }

// What the Parakeet commands need of the program: where their events go, the tray to refresh after
// a download, and how a folder is shown. The program registers one as managed state at start-up
// (start_up); the command table reads it with state<ParakeetServices>.
struct ParakeetServices {
    std::shared_ptr<qv::shell::EventEmitter> events;
    std::shared_ptr<qv::shell::TrayRefresher> tray = qv::shell::no_tray();
    std::shared_ptr<FolderOpener> folder_opener = xdg_folder_opener();
};

// Start-up: the models folder is app_data_dir/"models", created when missing. A creation failure
// is logged and leaves MODELS_DIR unset.
void set_models_directory(const std::filesystem::path& app_data_dir);
std::optional<std::filesystem::path> get_models_directory();

// A copy of the shared engine, or none before parakeet_init.
std::shared_ptr<ParakeetEngine> parakeet_engine();

// At exit: the shared engine begins no more preparation of a model and waits for the network under
// way, which must not run on while the process ends.
void end_model_preparation();

// The commands. Names follow the command table; arguments are already extracted.
CommandResult parakeet_init();
// parakeet_init with engine options (a test catalogue, shorter network limits) for tests and tools.
CommandResult parakeet_init_with(ParakeetEngine::Options options);
CommandResult parakeet_get_available_models();
CommandResult parakeet_has_available_models();
CommandResult parakeet_load_model(const std::string& model_name, qv::shell::EventEmitter& events);
CommandResult parakeet_get_current_model();
CommandResult parakeet_is_model_loaded();
CommandResult parakeet_validate_model_ready();
CommandResult parakeet_get_models_directory();
CommandResult parakeet_delete_corrupted_model(const std::string& model_name);
CommandResult open_parakeet_models_folder(FolderOpener& opener);
CommandResult parakeet_transcribe_audio(std::vector<float> audio_data);
CommandResult parakeet_download_model(const std::string& model_name, const ParakeetServices& services);
CommandResult parakeet_retry_download(const std::string& model_name, const ParakeetServices& services);
CommandResult parakeet_cancel_download(const std::string& model_name);
// The cancel command's wait, for tests.
CommandResult parakeet_cancel_download_within(const std::string& model_name, std::chrono::milliseconds limit);

}  // namespace qv::parakeet_engine

namespace qv::shell {
class CommandTable;
class App;
}  // namespace qv::shell

namespace qv::parakeet_engine {

// Adds every Parakeet command to the program's command table; the commands that emit, refresh the
// tray or show a folder read the registered ParakeetServices.
void register_commands(qv::shell::CommandTable& table);

// The start-up step: registers the ParakeetServices (events through App::emit, `tray`), sets the
// models folder under the application data folder and starts the engine's initialisation as a
// background task. Fails only when the application data folder is unknown.
qv::expected<void, std::string> start_up(qv::shell::App& app, std::shared_ptr<qv::shell::TrayRefresher> tray);

}  // namespace qv::parakeet_engine
