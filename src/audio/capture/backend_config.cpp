/*
 * Keeps the process-wide choice of capture backend behind a reader-writer lock and converts it to
 * and from text. The free functions all work on one shared object, so every caller sees the same
 * setting.
 */
#include "audio/capture/backend_config.hpp"

#include <cctype>
#include <mutex>

#include "util/log.hpp"

namespace qv::audio::capture {

std::string_view to_string(AudioCaptureBackend b) {
    return b == AudioCaptureBackend::CoreAudio ? "CoreAudio" : "ScreenCaptureKit";
}

// Ignores case but not spelling: "Core_Audio" is accepted, while "screen_capture_kit" gives
// nullopt, as does empty text.
std::optional<AudioCaptureBackend> backend_from_string(std::string_view text) {
    std::string l(text);
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (l == "coreaudio" || l == "core_audio") return AudioCaptureBackend::CoreAudio;
    if (l == "screencapturekit") return AudioCaptureBackend::ScreenCaptureKit;
    return std::nullopt;
}

AudioCaptureBackend BackendConfig::get() const {
    // A shared lock lets several readers in at once; only set() excludes them.
    std::shared_lock g(lock_);
    return backend_;
}

void BackendConfig::set(AudioCaptureBackend backend) {
    // Logged before the lock is taken, so readers do not wait for the logger.
    qv::log::info("app_lib::audio::capture::backend_config", "Switching audio capture backend to: {}",
                  to_string(backend));
    std::unique_lock g(lock_);
    backend_ = backend;
}

BackendConfig& backend_config() {
    // Built at the first call, and the language makes that initialisation thread-safe.
    static BackendConfig config;
    return config;
}

void set_current_backend(AudioCaptureBackend backend) { backend_config().set(backend); }
AudioCaptureBackend get_current_backend() { return backend_config().get(); }

bool check_screen_recording_permission() {
    constexpr std::string_view target = "app_lib::audio::capture::core_audio";
    qv::log::info(target, "ℹ️  Core Audio tap requires Audio Capture permission (macOS 14.4+)");
    qv::log::info(target, "📍 Permission dialog will appear automatically when recording starts");
    qv::log::info(target, "   If already granted: System Settings → Privacy & Security → Audio Capture");
    return true;
}

}  // namespace qv::audio::capture
