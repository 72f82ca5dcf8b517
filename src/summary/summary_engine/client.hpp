#pragma once
// The process-wide holder of the local LLM server manager, and the built-in generation call.
//
//   auto manager = get_sidecar_manager();          // created on first use, starts nothing
//   auto text = generate_with_builtin_opts(std::nullopt, std::nullopt, app_data_dir, "qwen3.5:2b",
//                                          system_prompt, user_prompt, token);
//
// Contract:
// - One holder keeps at most one current manager. A settings change detaches it
//   (`shutdown_sidecar_gracefully`): its requests in flight finish on it, then its server stops;
//   the next caller gets a fresh manager whose server starts only once the detached one has
//   stopped (the holder's managers share one ServerGate).
// - `force_shutdown_sidecar` (the exit) stops the current manager's server and every detached one
//   still running, so no server outlives the program.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "summary/summary_engine/sidecar.hpp"

namespace qv::summary::summary_engine {

inline constexpr const char* CLIENT_LOG_TARGET = "app_lib::summary::summary_engine::client";

class SidecarHolder {
public:
    explicit SidecarHolder(SidecarLimits limits = {});

    // The current manager, created (SidecarManager::create) when there is none.
    expected<std::shared_ptr<SidecarManager>, SidecarError> get();
    // The current manager without creating one.
    std::shared_ptr<SidecarManager> current();
    // Detaches the current manager and drains it in a background task; returns at once.
    void shutdown_gracefully();
    // Takes the current manager out and stops its server now, and every detached server too. The
    // result is the current manager's shutdown; the caller logs a failure.
    expected<void, SidecarError> force_shutdown();

private:
    const SidecarLimits limits_;
    const std::shared_ptr<ServerGate> gate_ = std::make_shared<ServerGate>();
    std::mutex mu_;
    std::shared_ptr<SidecarManager> slot_;                 // guarded by mu_
    std::vector<std::weak_ptr<SidecarManager>> detached_;  // guarded by mu_; draining managers
};

// The program's holder.
extern SidecarHolder SIDECAR_MANAGER;

expected<std::shared_ptr<SidecarManager>, SidecarError> get_sidecar_manager();
void shutdown_sidecar_gracefully();
expected<void, SidecarError> force_shutdown_sidecar();

}  // namespace qv::summary::summary_engine
