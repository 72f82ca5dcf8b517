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
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/cancellation_token.hpp"
#include "summary/summary_engine/models.hpp"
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
// Whether the current manager runs a healthy server for this catalogue model's file. Fails when
// the model is unknown or there is no current manager.
expected<bool, std::string> refresh_model_if_active(const std::filesystem::path& app_data_dir,
                                                    std::string_view model_name,
                                                    SidecarHolder& holder = SIDECAR_MANAGER);

inline constexpr std::int32_t DEFAULT_MAX_TOKENS = 4096;
inline constexpr std::chrono::milliseconds GENERATION_TIMEOUT{900'000};
inline constexpr const char* DOWNLOAD_COMPLETION_UNKNOWN =
    "Model download completion cannot be established. Your file is retained; use Download/Retry in Settings "
    "before generating.";

// The model file of a catalogue model whose download is complete: its receipt still matches the
// file and the file starts with a model signature. Reads only the receipt, the file's metadata and
// four bytes, on the blocking pool.
expected<std::filesystem::path, SidecarError> get_ready_model_path(const std::filesystem::path& app_data_dir,
                                                                   std::string_view model_name);

// The sampling values as the server gets them: negative or non-finite temperature and penalties
// become 0, a top_p outside (0, 1] and a repeat penalty that is not positive become 1, negative
// counts become 0. Stop texts are kept.
SamplingParams sanitize_sampling(SamplingParams params);
// Puts the sampling settings (and the stop texts) into a generate request.
void apply_sampling(Request& request, const SamplingParams& params);

// One completion with a built-in model. `sampling` replaces the catalogue's defaults as a whole;
// `max_tokens` defaults to 4096. The token is read before the start, after the server is ready,
// during the exchange (a line never written just leaves; a line on the pipe stops the server) and
// after the reply. The text comes back exactly as the server sent it.
expected<std::string, SidecarError> generate_with_builtin_opts(
    const std::optional<SamplingParams>& sampling, std::optional<std::int32_t> max_tokens,
    const std::filesystem::path& app_data_dir, std::string_view model_name, std::string_view system_prompt,
    std::string_view user_prompt, const std::optional<rt::CancellationToken>& token,
    SidecarHolder& holder = SIDECAR_MANAGER, std::chrono::milliseconds reply_timeout = GENERATION_TIMEOUT);

}  // namespace qv::summary::summary_engine
