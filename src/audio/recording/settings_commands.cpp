/*
 * Answers the settings page about the recordings folder and the system-audio capture method. The
 * folder commands read the saved preferences or the built-in default, and opening the folder goes
 * through a shower passed in by the caller. The backend commands draw on two sources: a fixed list
 * for what is offered, and the capture layer's process-wide setting for what is in use. Changing
 * the backend touches only that setting, after the id has been parsed and found available.
 */
#include "audio/recording/settings_commands.hpp"

#include <system_error>

#include "audio/capture/backend_config.hpp"
#include "audio/recording/recordings_folder.hpp"
#include "platform/build_os.hpp"
#include "platform/desktop_opener.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qv::audio::recording {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TARGET = "app_lib::audio::recording_commands";

// The system-audio capture methods this build has. On Linux there is one: PulseAudio monitor
// streams, offered under the id a stored preference already uses ("coreaudio", the default).
const std::vector<BackendInfo>& backend_list() {
    // Built on the first call and kept for the life of the program, so callers can hold the
    // reference. Both list commands read it, which keeps the ids and the descriptions in step.
    static const std::vector<BackendInfo> list = platform::macos_or_linux<std::vector<BackendInfo>>(
        {
            {"screencapturekit", "ScreenCaptureKit",
             "Apple's ScreenCaptureKit framework - Higher level API with good compatibility"},
            {"coreaudio", "Core Audio", "Direct Core Audio API - Lower latency, more control over audio pipeline"},
        },
        {
            {"coreaudio", "PulseAudio",
             "PulseAudio monitor streams - records what other programs play, not this program's own sound"},
        });
    return list;
}

// The ids must be spelled as in backend_list, because the page matches the current backend against
// the offered ones. Any value other than CoreAudio comes out as "screencapturekit".
std::string backend_id(capture::AudioCaptureBackend b) {
    return b == capture::AudioCaptureBackend::CoreAudio ? "coreaudio" : "screencapturekit";
}

}  // namespace

Json to_json(const BackendInfo& info) { return fields::to_json(info); }

FolderShower xdg_folder_shower() {
    return [](const fs::path& folder) { return platform::open_with_desktop(folder.string()); };
}

Json get_default_recordings_folder_path() {
    // A path on Linux is plain bytes and need not be valid UTF-8, which JSON text must be, hence
    // the lossy conversion.
    return Json(text::lossy_utf8(get_default_recordings_folder().string()));
}

expected<Json, std::string> open_recordings_folder(StoreFiles& stores, const CaptureBackendAccess& backend,
                                                   const FolderShower& show) {
    const RecordingPreferences preferences = load_recording_preferences(stores, backend);
    // This has to come before canonical, which fails on a path that does not exist.
    if (auto made = ensure_recordings_directory(preferences.save_folder); !made)
        return unexpected("Failed to create directory: " + made.error());
    // The folder comes from the page: the opener gets it as an absolute, resolved folder path, so
    // it can be neither an option nor an address, and anything but a folder is refused.
    std::error_code ec;
    const fs::path folder = fs::canonical(preferences.save_folder, ec);
    if (ec) return unexpected("Failed to open folder: " + ec.message());
    // When the path exists but is, say, a plain file, is_directory returns false with ec clear, so
    // the message is built from not_a_directory instead of an empty error.
    if (!fs::is_directory(folder, ec))
        return unexpected("Failed to open folder: " +
                          (ec ? ec.message() : std::make_error_code(std::errc::not_a_directory).message()));
    if (auto shown = show(folder); !shown) return unexpected("Failed to open folder: " + shown.error());
    log::info(TARGET, "Opened recordings folder: {}", text::lossy_utf8(folder.string()));
    return Json(nullptr);
}

Json select_recording_folder() {
    log::warn(TARGET, "Folder selection not yet implemented - using dialog plugin");
    return Json(nullptr);
}

Json get_available_audio_backends() {
    Json list = Json::array();
    for (const auto& b : backend_list()) list.push_back(b.id);
    return list;
}

Json get_audio_backend_info() {
    Json list = Json::array();
    for (const auto& b : backend_list()) list.push_back(to_json(b));
    return list;
}

Json get_current_audio_backend() { return Json(backend_id(capture::get_current_backend())); }

expected<Json, std::string> set_audio_backend(const std::string& backend) {
    const auto parsed = capture::backend_from_string(backend);
    if (!parsed) return unexpected("Invalid backend: " + backend);
    // Parsing and availability are separate tests: an unknown id has already been refused as
    // invalid, while a known one that this system lacks gets a message naming the backend to use.
    if (!capture::backend_available(*parsed))
        return unexpected("Backend not available on Linux: " + backend +
                          ". System audio is captured through PulseAudio (backend \"coreaudio\").");
    if (*parsed == capture::AudioCaptureBackend::CoreAudio) {
        log::info(TARGET, "🔐 Core Audio backend requires Audio Capture permission (macOS 14.4+)");
        log::info(TARGET, "📍 Permission dialog will appear automatically when recording starts");
        (void)capture::check_screen_recording_permission();
        log::info(TARGET, "✅ Core Audio backend selected - permission check will occur at recording start");
    }
    log::info(TARGET, "Setting audio backend to: {}", capture::to_string(*parsed));
    // Reached only after both refusals above, so a rejected id leaves the previous backend in
    // force.
    capture::backend_config().set(*parsed);
    return Json(nullptr);
}

}  // namespace qv::audio::recording
