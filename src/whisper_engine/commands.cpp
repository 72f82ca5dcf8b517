#include "whisper_engine/commands.hpp"

#include <fmt/format.h>

#include <mutex>
#include <system_error>

#include "platform/paths.hpp"
#include "rt/executor.hpp"
#include "shell/app.hpp"
#include "util/log.hpp"

namespace qv::whisper_engine {

namespace fs = std::filesystem;

namespace {

std::mutex MODELS_DIR_MUTEX;
std::optional<fs::path> MODELS_DIR;  // guarded by MODELS_DIR_MUTEX

std::mutex WHISPER_ENGINE_MUTEX;
std::shared_ptr<WhisperEngine> WHISPER_ENGINE;  // guarded by WHISPER_ENGINE_MUTEX

}  // namespace

void set_models_directory(const fs::path& app_data_dir) {
    auto models = qv::platform::create_models_dir(app_data_dir);
    if (!models) {
        qv::log::error(COMMANDS_LOG_TARGET, "Failed to create models directory: {}", models.error());
        return;
    }
    qv::log::info(COMMANDS_LOG_TARGET, "Models directory set to: {}", models->string());
    std::lock_guard lock(MODELS_DIR_MUTEX);
    MODELS_DIR = *models;
}

std::optional<fs::path> get_models_directory() {
    std::lock_guard lock(MODELS_DIR_MUTEX);
    return MODELS_DIR;
}

std::shared_ptr<WhisperEngine> whisper_engine() {
    std::lock_guard lock(WHISPER_ENGINE_MUTEX);
    return WHISPER_ENGINE;
}

qv::expected<void, std::string> whisper_init() { return whisper_init_with({}); }

qv::expected<void, std::string> whisper_init_with(WhisperEngine::Options options) {
    std::lock_guard lock(WHISPER_ENGINE_MUTEX);
    if (WHISPER_ENGINE) return {};
    auto engine = WhisperEngine::new_with_models_dir(get_models_directory(), std::move(options));
    if (!engine)
        return qv::unexpected(fmt::format("Failed to initialize whisper engine: {}", engine.error()));
    WHISPER_ENGINE = std::move(*engine);
    return {};
}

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
        if (!ec && size >= 1'048'576) {
            info.status = ModelStatus::available();
            ++available;
        }
        list.push_back(std::move(info));
    }
    qv::log::info(COMMANDS_LOG_TARGET, "Found {} downloaded Whisper models", available);
    return list;
}

qv::expected<void, std::string> start_up(qv::shell::App& app) {
    auto dir = app.path().app_data_dir();
    if (!dir) return qv::unexpected(std::string("Failed to get app data dir"));
    set_models_directory(*dir);
    qv::rt::spawn("whisper-init", [] {
        if (auto r = whisper_init(); !r)
            qv::log::error("app_lib", "Failed to initialize Whisper engine on startup: {}", r.error());
    }).detach();
    return {};
}

}  // namespace qv::whisper_engine
