/*
 * Prompts for the macOS audio capture permission and points the user to its setting. The probe
 * opens a Core Audio tap and judges by the outcome, blocking its caller for the hold time when the
 * tap opens; the other two functions log guidance, and one of them opens System Settings. They
 * share no state.
 */
#include "audio/permissions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "util/log.hpp"

namespace qv::audio::permissions {

bool trigger_system_audio_permission(capture::TapOpener opener, pid_t own_pid, std::chrono::milliseconds hold) {
    qv::log::info(LOG_TARGET, "🔐 Triggering Audio Capture permission request...");
    // Folds creating the capture and opening its stream into one result, so a failure of either
    // step is handled by the same branch.
    auto opened = [&]() -> qv::expected<std::unique_ptr<capture::CoreAudioStream>, std::string> {
        auto capture = capture::CoreAudioCapture::create(std::move(opener), own_pid);
        if (!capture) return qv::unexpected(capture.error());
        return std::move(*capture).stream();
    }();
    if (!opened) {
        // The lower-cased copy serves the search only. The match picks the log line, while the
        // return value is false either way.
        std::string lower = opened.error();
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower.find("permission") != std::string::npos || lower.find("denied") != std::string::npos) {
            qv::log::info(LOG_TARGET, "🔐 Audio Capture permission denied");
            qv::log::info(LOG_TARGET, "👉 Please grant Audio Capture permission in System Settings");
        } else {
            qv::log::warn(LOG_TARGET, "⚠️ Failed to create Core Audio tap: {}", opened.error());
        }
        return false;
    }
    qv::log::info(LOG_TARGET, "✅ Core Audio tap created successfully");
    std::this_thread::sleep_for(hold);
    qv::log::info(LOG_TARGET, "✅ Audio Capture permission appears to be granted");
    // Drops the stream explicitly once the hold is over, before success is reported.
    opened->reset();
    return true;
}

bool check_screen_recording_permission() {
    qv::log::info(LOG_TARGET, "ℹ️  Core Audio tap requires Audio Capture permission (macOS 14.4+)");
    qv::log::info(LOG_TARGET, "📍 Permission dialog will appear automatically when recording starts");
    qv::log::info(LOG_TARGET, "   If already granted: System Settings → Privacy & Security → Audio Capture");
    return true;
}

// Success means that the settings were opened, not that the permission was granted.
qv::expected<void, std::string> request_screen_recording_permission(platform::SettingsPanes& panes) {
    qv::log::info(LOG_TARGET, "🔐 Opening System Settings for Audio Capture permission...");
    if (auto opened = panes.open(""); !opened) {
        qv::log::error(LOG_TARGET, "❌ Failed to open System Settings: {}", opened.error());
        return qv::unexpected(fmt::format("Failed to open System Settings: {}", opened.error()));
    }
    qv::log::info(LOG_TARGET, "✅ Opened System Settings - navigate to Privacy & Security → Audio Capture");
    qv::log::info(LOG_TARGET, "👉 Please enable Audio Capture permission and restart the app");
    return {};
}

}  // namespace qv::audio::permissions
