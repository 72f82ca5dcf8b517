#pragma once
// The process-wide Whisper state: MODELS_DIR (the models folder, set once at start-up) and
// WHISPER_ENGINE (the one engine, filled by the first successful whisper_init and never replaced).
// Both mutexes are held only to copy or store their value; whisper_init holds WHISPER_ENGINE while
// it builds the engine, so concurrent initialisations build one engine.
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_opener.hpp"
#include "shell/event_emitter.hpp"
#include "util/expected.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace qv::shell {
class App;
class CommandTable;
}  // namespace qv::shell

namespace qv::whisper_engine {

inline constexpr const char* COMMANDS_LOG_TARGET = "app_lib::whisper_engine::commands";

// The models folder is app_data_dir/"models", created when missing; a creation failure is logged
// and leaves MODELS_DIR as it was.
void set_models_directory(const std::filesystem::path& app_data_dir);
std::optional<std::filesystem::path> get_models_directory();

// A copy of the shared engine, or none before whisper_init.
std::shared_ptr<WhisperEngine> whisper_engine();

// Builds the engine over get_models_directory() when the slot is empty. It discovers no models.
qv::expected<void, std::string> whisper_init();
// The same with engine options (a scripted backend, a given hardware profile) for tests and tools.
qv::expected<void, std::string> whisper_init_with(WhisperEngine::Options options);

// Which catalogue files are present (at least 1 MiB), before any engine exists; stores nothing.
qv::expected<std::vector<ModelInfo>, std::string> discover_models_standalone();

// What the Whisper commands need of the program: where their events go and how a folder is shown.
// The start-up step registers one as managed state; the command table reads it with
// state<WhisperServices>.
struct WhisperServices {
    std::shared_ptr<qv::shell::EventEmitter> events;
    std::shared_ptr<qv::platform::FolderOpener> folder_opener = qv::platform::desktop_folder_opener();
};

using Json = nlohmann::ordered_json;
using CommandResult = qv::expected<Json, std::string>;

// The commands, arguments already extracted. The ones that load, decode, delete or download take
// the engine lifecycle lock without waiting as their first step and hold it to their end.
CommandResult whisper_init_command();
CommandResult whisper_get_available_models();
CommandResult whisper_has_available_models();
CommandResult whisper_load_model(const std::string& model_name, qv::shell::EventEmitter& events);
CommandResult whisper_get_current_model();
CommandResult whisper_is_model_loaded();
// Decodes in the process-wide language preference, read at each call.
CommandResult whisper_transcribe_audio(std::vector<float> audio_data);
CommandResult whisper_get_models_directory();
// Null when the model was downloaded or the download was cancelled.
CommandResult whisper_download_model(const std::string& model_name, qv::shell::EventEmitter& events);
CommandResult whisper_cancel_download(const std::string& model_name);
// The cancel command with another wait than its 5 s, for tests.
CommandResult whisper_cancel_download_within(const std::string& model_name, std::chrono::milliseconds limit);
CommandResult whisper_delete_corrupted_model(const std::string& model_name);
CommandResult whisper_validate_model_ready();
CommandResult open_models_folder(qv::platform::FolderOpener& opener);

// Adds the thirteen commands to the program's command table.
void register_commands(qv::shell::CommandTable& table);

// The start-up step: registers the WhisperServices (events through App::emit), sets the models
// folder under the application data folder and starts whisper_init as a background task. Fails
// only when the application data folder is unknown.
qv::expected<void, std::string> start_up(qv::shell::App& app);

}  // namespace qv::whisper_engine
