/*
 * Answers the page's small commands for settings, permissions, the level meter, audio files,
 * transcripts and language. register_shell_commands binds each command name to a short function
 * that takes what it needs from the app or from SessionServices. The two file commands build a
 * FileAccess per call and pass the page's path through permitted_path; from there on they use the
 * path it returns, not the text the page sent. Errors travel back as text, with a prefix naming
 * the step that failed.
 */
#include "app/shell_commands.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "audio/capture/core_audio.hpp"
#include "audio/devices/device_helpers.hpp"
#include "audio/devices/permission_probes.hpp"
#include "audio/level_monitor.hpp"
#include "audio/permissions.hpp"
#include "audio/recording/incremental_saver.hpp"
#include "audio/recording/meeting_folder.hpp"
#include "audio/recording/preferences.hpp"
#include "audio/recording/shell_bindings.hpp"
#include "audio/recording/transcripts.hpp"
#include "audio/session/registry.hpp"
#include "audio/session/services.hpp"
#include "audio/transcription/language_preference.hpp"
#include "rt/executor.hpp"
#include "shell/tray_host.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/private_folder.hpp"

namespace app_lib {

namespace fs = std::filesystem;

namespace {

constexpr const char* TARGET = "app_lib";
constexpr const char* OUTSIDE_FOLDERS = "the path is not inside a meeting folder of the recordings folders";
// Also the answer when a write names a file in a subfolder of the meeting folder, not just one of
// the reserved names.
constexpr const char* MEETING_OWN_FILE = "the path names a file the meeting folder keeps for itself";

// A transcript goes directly into its meeting folder under a name of its own: never over the files
// the recording, its recovery and the imports keep there, nor under a hidden name.
bool transcript_file_name(const fs::path& name) {
    namespace rec = qv::audio::recording;
    const std::string text = name.string();
    // The empty test has to come first, since front() on an empty string is undefined. "notes.md"
    // passes, ".notes.md" does not.
    if (text.empty() || text.front() == '.') return false;
    for (const char* own : {rec::METADATA_FILE, rec::TRANSCRIPTS_FILE, rec::FINAL_AUDIO, rec::CONCAT_LIST})
        if (text == own) return false;
    return true;
}

using qv::audio::recording_commands::SessionServices;

// The roots are worked out again for each command rather than kept between calls. The dialog is a
// plain pointer that FileAccess does not own, so the result must not outlive app.
FileAccess file_access(qv::shell::App& app) {
    FileAccess access;
    qv::audio::recording::ShellStoreFiles stores(app);
    access.roots =
        qv::audio::recording::recordings_roots(stores, qv::audio::recording::process_capture_backend());
    access.dialog = app.plugin<qv::shell::plugins::DialogPlugin>();
    return access;
}

// The live recording's state, for the level meter.
std::shared_ptr<qv::audio::RecordingState> live_recording_state() {
    // No stored manager and a stored null manager both end up as null here, which the meter
    // receives as "no recording state".
    auto manager = qv::audio::recording_commands::RECORDING_MANAGER.get().value_or(nullptr);
    return manager ? manager->state() : nullptr;
}

// The whole file in one piece, at most `limit` bytes of it; the system's error text, or
// TOO_LARGE_AUDIO_FILE, otherwise.
qv::expected<void, std::string> read_whole_file(const fs::path& path, std::string& out, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return qv::unexpected(std::string(std::strerror(errno)));
    struct stat st {};
    // A regular file that is too big is refused before a byte is read. Exactly `limit` bytes still
    // pass: with 2097152, a file of 2097153 is the first one refused. If fstat fails or the file
    // is of another kind, the count in the loop decides.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > limit) {
        ::close(fd);
        return qv::unexpected(std::string(TOO_LARGE_AUDIO_FILE));
    }
    char buffer[1 << 16];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the read before any data came; that is not an error, so it is
            // tried again.
            if (errno == EINTR) continue;
            // errno is saved first because close may overwrite it.
            const int error = errno;
            ::close(fd);
            return qv::unexpected(std::string(std::strerror(error)));
        }
        // The limit is tested after each append, so `out` can exceed it by at most one buffer:
        // 2097152 + 65536 bytes. The count is right only if the caller passes an empty string.
        out.append(buffer, static_cast<std::size_t>(n));
        // A file that grows while it is read, or one whose size the system does not tell.
        if (out.size() > limit) {
            ::close(fd);
            out.clear();
            return qv::unexpected(std::string(TOO_LARGE_AUDIO_FILE));
        }
    }
    ::close(fd);
    return {};
}

}  // namespace

// Tries the dialog's answer first, then each root in turn. A root that does not fit is skipped
// with continue, because a later one may still match. With roots /rec and /rec/old, the path
// /rec/old/Standup/a.wav fails under the first if "old" is no meeting folder, and is found under
// the second.
qv::expected<fs::path, std::string> permitted_path(const FileAccess& access, const std::string& requested,
                                                   FileUse use) {
    std::error_code ec;
    // A relative path is taken from the process's current directory.
    const fs::path absolute = fs::absolute(fs::path(requested), ec);
    if (ec) return qv::unexpected(ec.message());
    // A path the dialog returned is accepted for reading and writing alike, before the meeting
    // folder rules below are looked at.
    if (access.dialog != nullptr && access.dialog->returned(absolute)) return absolute.lexically_normal();
    for (const auto& root : access.roots) {
        if (root.empty() || !root.is_absolute()) continue;
        auto inside = qv::fsx::resolve_within(root, absolute);
        if (!inside) continue;
        // lexically_relative compares path text only, so the root has its links resolved before
        // the comparison; otherwise a linked root would not match a resolved path.
        const fs::path real_root = fs::weakly_canonical(root, ec);
        if (ec) continue;
        const fs::path below = inside->lexically_relative(real_root);
        // For the root /rec and the file /rec/Standup/audio.mp4, `below` is Standup/audio.mp4 and
        // its first part is Standup. "." means the root itself, ".." a place outside it.
        if (below.empty() || *below.begin() == "." || *below.begin() == "..") continue;
        // The first folder below the root is the meeting folder; the path must lie within it.
        const fs::path meeting = real_root / *below.begin();
        // The meeting folder itself is not a file to read or write, so it is passed over as well.
        if (meeting == *inside || !qv::audio::recording::is_meeting_folder(meeting)) continue;
        // A write must land directly in the meeting folder: /rec/Standup/notes.md is fine,
        // /rec/Standup/sub/notes.md is not. This refusal is final and later roots are not tried,
        // since the meeting folder has already been found.
        if (use == FileUse::Write &&
            (inside->parent_path() != meeting || !transcript_file_name(inside->filename())))
            return qv::unexpected(std::string(MEETING_OWN_FILE));
        return *inside;
    }
    return qv::unexpected(std::string(OUTSIDE_FOLDERS));
}

qv::expected<void, std::string> open_system_settings(qv::platform::SettingsPanes& panes,
                                                     const std::string& pane) {
    if (auto opened = panes.open(pane); !opened)
        return qv::unexpected(fmt::format("Failed to open system settings: {}", opened.error()));
    return {};
}

qv::expected<qv::Json, std::string> read_audio_file(const FileAccess& access, const std::string& path) {
    auto file = permitted_path(access, path, FileUse::Read);
    if (!file) return qv::unexpected(fmt::format("Failed to read audio file: {}", file.error()));
    std::string bytes;
    if (auto read = read_whole_file(*file, bytes, MAX_AUDIO_FILE_BYTES); !read)
        return qv::unexpected(fmt::format("Failed to read audio file: {}", read.error()));
    qv::Json out = qv::Json::array();
    // The final size is known, so one reservation avoids regrowing the array while it is filled.
    out.get_ref<qv::Json::array_t&>().reserve(bytes.size());
    // char may be signed; without the cast the byte 0xFF could reach the page as -1 instead of
    // 255.
    for (char b : bytes) out.push_back(static_cast<unsigned char>(b));
    return out;
}

qv::expected<void, std::string> save_transcript(const FileAccess& access, const std::string& path,
                                                const std::string& content) {
    qv::log::info(TARGET, "Saving transcript to: {}", path);
    auto file = permitted_path(access, path, FileUse::Write);
    if (!file) return qv::unexpected(fmt::format("Failed to write transcript: {}", file.error()));
    // Under a recordings root this is the meeting folder itself; for a path from the dialog it can
    // be any folder.
    const fs::path parent = file->parent_path();
    // A place of the user's own: its new folders and the file get the user's own modes.
    if (auto made = qv::fsx::make_user_folders(parent); !parent.empty() && !made)
        return qv::unexpected(fmt::format("Failed to create directory: {}", made.error().message()));
    // Replaced whole or not at all: an existing transcript is never left half-written.
    if (auto written = qv::fsx::atomic_write(*file, content); !written)
        return qv::unexpected(fmt::format("Failed to write transcript: {}", written.error()));
    qv::log::info(TARGET, "Transcript saved successfully");
    return {};
}

qv::expected<void, std::string> set_language_preference(std::string language) {
    qv::log::info(TARGET, "Setting language preference to: {}", language);
    // The string is moved away here, so the log line has to come before it.
    qv::audio::transcription::store_language_preference(std::move(language));
    return {};
}

void register_shell_commands(qv::shell::CommandTable& table) {
    using namespace qv::shell;
    namespace levels = qv::audio::simple_level_monitor;
    namespace permissions = qv::audio::permissions;

    table.add(
        "open_system_settings", Exec::Task,
        [](std::string pane) { return open_system_settings(*qv::platform::default_settings_panes(), pane); },
        arg<std::string>("preferencePane"));
    table.add(
        "trigger_microphone_permission", Exec::Task,
        [](std::shared_ptr<SessionServices> services) -> qv::expected<bool, std::string> {
            return qv::audio::devices::trigger_audio_permission(*services->host);
        },
        state<SessionServices>("services"));
    // Whether a window closed to the tray can be brought back from it (the page says where it went).
    table.add(
        "tray_host_present", Exec::Task,
        [](App& app) -> qv::expected<bool, std::string> { return qv::shell::tray_host_present(app); },
        app_handle());
    table.add("is_audio_level_monitoring", Exec::Task,
              []() -> qv::expected<bool, std::string> { return levels::is_audio_level_monitoring(); });
    table.add("stop_audio_level_monitoring", Exec::Task, []() -> qv::expected<void, std::string> {
        levels::stop_audio_level_monitoring();
        return {};
    });
    table.add(
        "start_audio_level_monitoring", Exec::Task,
        [](App& app, std::shared_ptr<SessionServices> services, std::vector<std::string> names) {
            levels::LevelMeterDeps deps;
            deps.host = services->host;
            deps.events = std::make_shared<AppEventEmitter>(app);
            // Handed over as a function, not as a value, so the meter can ask for the current
            // state whenever it needs it.
            deps.recording_state = live_recording_state;
            return levels::start_audio_level_monitoring(std::move(deps), std::move(names));
        },
        app_handle(), state<SessionServices>("services"), arg<std::vector<std::string>>("deviceNames"));
    table.add(
        "get_active_audio_output", Exec::Task,
        [](std::shared_ptr<SessionServices> services) -> qv::expected<qv::Json, std::string> {
            auto info = levels::active_audio_output(*services->host);
            if (!info)
                return qv::unexpected(fmt::format("Failed to get audio output info: {}", info.error()));
            return qv::audio::devices::to_json(*info);
        },
        state<SessionServices>("services"));
    // Runs on the UI thread, unlike the other commands registered here, so the size limit also
    // bounds how long the window is held up.
    table.add(
        "read_audio_file", Exec::Ui,
        [](App& app, std::string path) { return read_audio_file(file_access(app), path); }, app_handle(),
        path_arg<std::string>("filePath"));
    table.add(
        "save_transcript", Exec::Task,
        [](App& app, std::string path, std::string content) {
            return save_transcript(file_access(app), path, content);
        },
        app_handle(), path_arg<std::string>("filePath"), arg<std::string>("content"));
    table.add("set_language_preference", Exec::Task, set_language_preference, arg<std::string>("language"));

    table.add("trigger_system_audio_permission_command", Exec::Task, []() -> qv::expected<bool, std::string> {
        // The probe runs as a blocking job and get() waits for its answer. An exception that comes
        // out of get() becomes the command's error text instead of leaving the handler.
        auto probe = qv::rt::spawn_blocking([] {
            return permissions::trigger_system_audio_permission(qv::audio::capture::pulse_tap_opener(),
                                                                getpid());
        });
        try {
            return probe.get();
        } catch (const std::exception& e) {
            return qv::unexpected(fmt::format("Task join error: {}", e.what()));
        }
    });
    table.add(
        "check_screen_recording_permission_command", Exec::Task,
        []() -> qv::expected<bool, std::string> { return permissions::check_screen_recording_permission(); });
    table.add("request_screen_recording_permission_command", Exec::Task, []() {
        return permissions::request_screen_recording_permission(*qv::platform::default_settings_panes());
    });
    table.add(
        "check_system_audio_permissions_command", Exec::Task,
        [](std::shared_ptr<SessionServices> services) -> qv::expected<bool, std::string> {
            // The answer is drawn from whether the output devices can be listed. A failed listing
            // gives false, not an error, and its reason is dropped.
            return qv::audio::devices::playback_output_devices(*services->host).has_value();
        },
        state<SessionServices>("services"));
}

}  // namespace app_lib
