#include "app/recording_stop.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "audio/session/registry.hpp"
#include "parakeet_engine/commands.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace app_lib {
namespace {

constexpr const char* TARGET = "app_lib";

std::mutex HOOKS_MU;  // guards HOOKS
RecordingStopHooks HOOKS;

RecordingStopHooks hooks() {
    std::lock_guard lock(HOOKS_MU);
    return HOOKS;
}

void refresh_tray(const RecordingStopHooks& h) {
    if (h.update_tray_menu) h.update_tray_menu();
}

class ParakeetUnload final : public qv::audio::recording_commands::UnloadableEngine {
public:
    explicit ParakeetUnload(std::shared_ptr<qv::parakeet_engine::ParakeetEngine> engine)
        : engine_(std::move(engine)) {}
    std::optional<std::string> get_current_model() override { return engine_->get_current_model(); }
    bool unload_model() override { return engine_->unload_model(); }

private:
    std::shared_ptr<qv::parakeet_engine::ParakeetEngine> engine_;
};

}  // namespace

void set_recording_stop_hooks(RecordingStopHooks h) {
    std::lock_guard lock(HOOKS_MU);
    HOOKS = std::move(h);
}

qv::expected<void, std::string> stop_recording(qv::shell::App& app, const RecordingArgs& args) {
    qv::log::info(TARGET, "Attempting to stop recording...");
    if (!qv::audio::IS_RECORDING.load()) {
        qv::log::info(TARGET, "Recording is already stopped");
        return {};
    }
    const RecordingStopHooks h = hooks();
    if (auto stopped = qv::audio::recording_commands::stop_recording(app, args.save_path); !stopped) {
        qv::log::error(TARGET, "Failed to stop audio recording: {}", stopped.error());
        refresh_tray(h);
        return qv::unexpected("Failed to stop recording: " + stopped.error());
    }
    refresh_tray(h);

    const std::filesystem::path parent = std::filesystem::path(args.save_path).parent_path();
    std::error_code ec;
    if (!parent.empty() && !std::filesystem::exists(parent, ec)) {
        qv::log::info(TARGET, "Creating directory: {}", qv::text::debug_str(parent.string()));
        if (!std::filesystem::create_directories(parent, ec) && ec) {
            const std::string message = "Failed to create save directory: " + ec.message();
            qv::log::error(TARGET, "{}", message);
            return qv::unexpected(message);
        }
    }

    qv::expected<void, std::string> shown{};
    if (h.show_recording_stopped_notification) shown = h.show_recording_stopped_notification();
    if (shown)
        qv::log::info(TARGET, "Successfully showed recording stopped notification");
    else
        qv::log::error(TARGET, "Failed to show recording stopped notification: {}", shown.error());
    return {};
}

void register_recording_stop(qv::shell::CommandTable& table) {
    using namespace qv::shell;
    table.add(
        "stop_recording", Exec::Task, [](App& app, RecordingArgs args) { return stop_recording(app, args); },
        app_handle(), arg<RecordingArgs>("args"));
}

void install_recording_stop_services() {
    auto services = std::make_shared<qv::audio::recording_commands::StopServices>();
    services->parakeet_engine = []() -> std::shared_ptr<qv::audio::recording_commands::UnloadableEngine> {
        auto engine = qv::parakeet_engine::parakeet_engine();
        if (!engine) return nullptr;
        return std::make_shared<ParakeetUnload>(std::move(engine));
    };
    services->update_tray_menu = [] { refresh_tray(hooks()); };
    qv::audio::recording_commands::set_stop_services(std::move(services));
}

}  // namespace app_lib
