#include "audio/session/cancel.hpp"

#include "audio/engine_lifecycle_lock.hpp"
#include "audio/session/registry.hpp"
#include "audio/session/stop.hpp"
#include "shell/app.hpp"
#include "util/log.hpp"

namespace qv::audio::recording_commands {

qv::expected<void, std::string> cancel_recording_start(shell::App& app, SessionServices& services) {
    if (!invalidate_start()) return {};
    // Committed: the start finishes its tail while it holds the lock, so the stop comes after it.
    { EngineLifecycleGuard waited = acquire_engine_lifecycle_lock(); }
    auto data = app.path().app_data_dir();
    if (!data) return qv::unexpected(data.error());
    const std::string save_path = (*data / fmt::format("cancelled-start-{}.wav", new_session_id())).string();
    return services.stop_recording ? services.stop_recording(app, save_path)
                                   : stop_recording(app, services, save_path);
}

}  // namespace qv::audio::recording_commands
