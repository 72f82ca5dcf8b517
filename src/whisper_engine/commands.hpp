#pragma once
// The process-wide Whisper state: MODELS_DIR (the models folder, set once at start-up) and
// WHISPER_ENGINE (the one engine, filled by the first successful whisper_init and never replaced).
// Both mutexes are held only to copy or store their value; whisper_init holds WHISPER_ENGINE while
// it builds the engine, so concurrent initialisations build one engine.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/expected.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace qv::shell {
class App;
}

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

// The start-up step: sets the models folder under the application data folder and starts
// whisper_init as a background task. Fails only when the application data folder is unknown.
qv::expected<void, std::string> start_up(qv::shell::App& app);

}  // namespace qv::whisper_engine
