#pragma once
// The Parakeet commands the UI calls, and the process-wide state they share: MODELS_DIR (the
// models folder set at start-up) and PARAKEET_ENGINE (the one engine, filled once by parakeet_init
// and never emptied). The bodies do not know the window shell: events go out through an
// EventEmitter and the tray through a TrayMenuRefresher, which the command table supplies.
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
#include "util/expected.hpp"

namespace qv::parakeet_engine {

inline constexpr const char* COMMANDS_LOG_TARGET = "app_lib::parakeet_engine::commands";

using Json = nlohmann::ordered_json;
using CommandResult = qv::expected<Json, std::string>;

// Sends a named event with a JSON payload to every page; may fail.
class EventEmitter {
public:
    virtual ~EventEmitter() = default;
    virtual qv::expected<void, std::string> emit(const std::string& event, const Json& payload) = 0;
};

// Rebuilds the tray menu (a detached refresh; the caller never waits for it).
class TrayMenuRefresher {
public:
    virtual ~TrayMenuRefresher() = default;
    virtual void update_tray_menu() = 0;
};
// The refresher the download commands call; a no-op until a tray registers one.
void set_tray_menu_refresher(std::shared_ptr<TrayMenuRefresher> refresher);

// Shows a folder to the user.
class FolderOpener {
public:
    virtual ~FolderOpener() = default;
    virtual qv::expected<void, std::string> open(const std::filesystem::path& folder) = 0;
};
// The default opener starts `xdg-open <folder>` without waiting for it.
void set_folder_opener(std::shared_ptr<FolderOpener> opener);

// Start-up: the models folder is app_data_dir/"models", created when missing. A creation failure
// is logged and leaves MODELS_DIR unset.
void set_models_directory(const std::filesystem::path& app_data_dir);
std::optional<std::filesystem::path> get_models_directory();

// A copy of the shared engine, or none before parakeet_init.
std::shared_ptr<ParakeetEngine> parakeet_engine();

// The commands. Names follow the command table; arguments are already extracted.
CommandResult parakeet_init();
// parakeet_init with engine options (a test catalogue, shorter network limits) for tests and tools.
CommandResult parakeet_init_with(ParakeetEngine::Options options);
CommandResult parakeet_get_available_models();
CommandResult parakeet_has_available_models();
CommandResult parakeet_load_model(const std::string& model_name, EventEmitter& events);
CommandResult parakeet_get_current_model();
CommandResult parakeet_is_model_loaded();
CommandResult parakeet_validate_model_ready();
CommandResult parakeet_get_models_directory();
CommandResult parakeet_delete_corrupted_model(const std::string& model_name);
CommandResult open_parakeet_models_folder();
CommandResult parakeet_transcribe_audio(std::vector<float> audio_data);
CommandResult parakeet_download_model(const std::string& model_name, EventEmitter& events);
CommandResult parakeet_retry_download(const std::string& model_name, EventEmitter& events);
CommandResult parakeet_cancel_download(const std::string& model_name);
// The cancel command's wait, for tests.
CommandResult parakeet_cancel_download_within(const std::string& model_name, std::chrono::milliseconds limit);

}  // namespace qv::parakeet_engine

namespace qv::shell {
class CommandTable;
class App;
}  // namespace qv::shell

namespace qv::parakeet_engine {

// Adds every Parakeet command to the program's command table; events go out through App::emit.
void register_commands(qv::shell::CommandTable& table);

// The start-up step: the models folder under the application data folder, then the engine's
// initialisation as a background task. Fails only when the application data folder is unknown.
qv::expected<void, std::string> start_up(qv::shell::App& app);

}  // namespace qv::parakeet_engine
