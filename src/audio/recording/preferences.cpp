/*
 * Loads, checks and stores the recording preferences, and hands the chosen audio backend to the
 * running process. Loading falls back to defaults instead of failing, while saving stops at the
 * first error. Both put a folder other than the default through unsafe_recordings_folder, because
 * the folder becomes a root under which meeting files are read and written. The JSON form of
 * set_recording_preferences parses its arguments and passes them to the typed form, which calls
 * save_recording_preferences. The backend is reached through CaptureBackendAccess, so callers can
 * supply their own.
 */
#include "audio/recording/preferences.hpp"

#include "audio/capture/backend_config.hpp"
#include "audio/recording/file_write.hpp"
#include "audio/recording/recordings_folder.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace fs = std::filesystem;

namespace qv::audio::recording {
namespace {

constexpr std::string_view TARGET = "app_lib::audio::recording_preferences";

std::string debug_text(const std::optional<std::string>& v) {
    return v ? fmt::format("Some({:?})", *v) : std::string("None");
}

// Compares spelling after normalising, without asking the disk: "/a/./b/" equals "/a/b", but a
// symbolic link and its target count as different folders.
bool same_folder(const fs::path& a, const fs::path& b) {
    auto norm = [](const fs::path& p) {
        fs::path n = p.lexically_normal();
        // Normalising keeps a trailing separator, which shows as an empty last component; taking
        // the parent removes it, and the root path is left alone.
        return n.filename().empty() && n != n.root_path() ? n.parent_path() : n;
    };
    return norm(a) == norm(b);
}

}  // namespace

// Sets the folder alone; the other fields keep the initial values of the struct.
RecordingPreferences default_recording_preferences() {
    RecordingPreferences p;
    p.save_folder = get_default_recordings_folder();
    return p;
}

Json FolderText::write(const fs::path& folder) { return lossy_utf8(folder); }

// Takes the text as a path without judging it. Whether the folder is acceptable is decided in
// load_recording_preferences and save_recording_preferences.
expected<fs::path, std::string> FolderText::read(const Json& value) {
    auto text = json::read_as<std::string>(value);
    if (!text) return unexpected(std::move(text).error());
    return fs::path(*text);
}

// Arrays of fewer than three elements are refused here with their length in the message; longer
// arrays and other JSON values are left to fields::read.
expected<RecordingPreferences, std::string> parse_recording_preferences(const Json& value) {
    if (value.is_array() && value.size() < 3)
        return unexpected(fmt::format(
            "invalid length {}, expected struct RecordingPreferences with 6 elements", value.size()));
    return fields::read<RecordingPreferences>(value, {"struct RecordingPreferences"});
}

Json to_json(const RecordingPreferences& p) { return fields::to_json(p); }

// Differs from to_json in sorting the keys; this is the form put in the store, while to_json
// answers get_recording_preferences.
Json to_store_json(const RecordingPreferences& p) { return fields::sorted_keys(fields::to_json(p)); }

// The first string is the identifier that CaptureBackendAccess takes, the second the name written
// to the log. Text that names no backend gives nothing.
std::optional<std::pair<std::string, std::string>> parse_capture_backend(std::string_view text) {
    auto backend = capture::backend_from_string(text);
    if (!backend) return std::nullopt;
    return std::pair{
        std::string(*backend == capture::AudioCaptureBackend::CoreAudio ? "coreaudio" : "screencapturekit"),
        std::string(capture::to_string(*backend))};
}

CaptureBackendAccess& process_capture_backend() {
    // Built once, on the first call, and shared by every later caller through the reference.
    static CaptureBackendAccess access{
        [] {
            return std::string(capture::get_current_backend() == capture::AudioCaptureBackend::CoreAudio
                                   ? "coreaudio"
                                   : "screencapturekit");
        },
        [](std::string_view id) {
            // An identifier that names no backend is ignored and the current backend stays.
            if (auto backend = capture::backend_from_string(id)) capture::set_current_backend(*backend);
        }};
    return access;
}

// Always returns usable preferences: a store that will not open, a missing entry and an unreadable
// entry each lead to the defaults, the first of them returning at once. Nothing is reported to the
// caller, so the log is where the reason shows.
RecordingPreferences load_recording_preferences(StoreFiles& stores, const CaptureBackendAccess& backend) {
    auto store = stores.open(PREFERENCES_STORE);
    if (!store) {
        log::warn(TARGET, "Failed to access store: {}, using defaults", store.error());
        return default_recording_preferences();
    }
    RecordingPreferences result;
    auto stored = (*store)->get("preferences");
    if (!stored) {
        log::info(TARGET, "No stored preferences found, using defaults");
        result = default_recording_preferences();
    } else if (auto parsed = parse_recording_preferences(*stored); !parsed) {
        log::warn(TARGET, "Failed to deserialize preferences: {}, using defaults", parsed.error());
        (*store)->set_aside("the recording preferences: " + parsed.error());
        result = default_recording_preferences();
    } else {
        log::info(TARGET, "Loaded recording preferences from store");
        result = std::move(*parsed);
        // The backend in use replaces the stored one, so the result describes the running process
        // even if the file names another. The default branches do not do this.
        result.system_audio_backend = backend.current_id();
        // The file may have been written by other hands; an unsafe folder never becomes a root.
        const fs::path fallback = get_default_recordings_folder();
        // The default folder is exempt from the check, as it is also the fallback. A refused
        // folder is replaced in the returned value alone, and the other preferences are kept.
        if (!same_folder(result.save_folder, fallback)) {
            if (auto refused = unsafe_recordings_folder(result.save_folder)) {
                log::warn(TARGET, "Stored recordings folder refused: {}; using the default", *refused);
                result.save_folder = fallback;
            }
        }
    }
    log::info(TARGET,
              "Loaded recording preferences: save_folder={:?}, auto_save={}, format={}, mic={}, system={}",
              result.save_folder.string(), result.auto_save, result.file_format,
              debug_text(result.preferred_mic_device), debug_text(result.preferred_system_device));
    return result;
}

// The order matters: the folder is checked before the store changes, and the store is saved before
// the backend switches, so a refused folder or a failed save leaves the backend as it was.
expected<void, std::string> save_recording_preferences(StoreFiles& stores,
                                                       const CaptureBackendAccess& backend,
                                                       const RecordingPreferences& p,
                                                       const FolderChosen& chosen) {
    log::info(TARGET,
              "Saving recording preferences: save_folder={:?}, auto_save={}, format={}, mic={}, system={}",
              p.save_folder.string(), p.auto_save, p.file_format, debug_text(p.preferred_mic_device),
              debug_text(p.preferred_system_device));
    if (auto bad = fsx::check_path_text("The recordings folder", p.save_folder.native()); !bad)
        return unexpected(std::move(bad).error());
    // Meeting files are read and written under this folder, so only the default, the folder
    // already in use or one the user picked in the folder dialog is taken; nothing is stored otherwise.
    if (!same_folder(p.save_folder, get_default_recordings_folder())) {
        // This comes before the test for the folder in use, so neither earlier use nor a choice in
        // the dialog gets a refused folder through.
        if (auto refused = unsafe_recordings_folder(p.save_folder)) return unexpected(*refused);
        // Must be read before the new value is set in the store; afterwards the new folder would
        // compare equal to itself and pass as already in use.
        const bool in_use =
            same_folder(p.save_folder, load_recording_preferences(stores, backend).save_folder);
        // An empty `chosen` counts as no choice, so such a caller can keep the current folder or
        // go back to the default but not move elsewhere.
        if (!in_use && !(chosen && chosen(p.save_folder)))
            return unexpected(
                fmt::format("{:?} was not chosen in the folder dialog", p.save_folder.string()));
    }
    auto store = stores.open(PREFERENCES_STORE);
    if (!store) return unexpected(fmt::format("Failed to access store: {}", store.error()));
    (*store)->set("preferences", to_store_json(p));
    if (auto saved = (*store)->save(); !saved)
        return unexpected(fmt::format("Failed to save store to disk: {}", saved.error()));
    log::info(TARGET, "Successfully persisted recording preferences to disk");
    // No value leaves the backend alone, and so does text that parse_capture_backend does not
    // know; neither is an error.
    if (p.system_audio_backend) {
        if (auto parsed = parse_capture_backend(*p.system_audio_backend)) {
            log::info(TARGET, "Setting audio capture backend to: {}", parsed->second);
            backend.set_current(parsed->first);
        }
    }
    // An error from here concerns the directory: the preferences are on disk by then and the
    // backend has been handled.
    return ensure_recordings_directory(p.save_folder);
}

Json get_recording_preferences(StoreFiles& stores, const CaptureBackendAccess& backend) {
    return to_json(load_recording_preferences(stores, backend));
}

// Each parsing step returns its own error, so malformed arguments never reach the store.
expected<Json, std::string> set_recording_preferences(const Json& args, StoreFiles& stores,
                                                      const CaptureBackendAccess& backend,
                                                      const FolderChosen& chosen) {
    auto reader = json::RecordReader::open(args, {"preferences"});
    if (!reader) return unexpected(reader.error());
    auto value = reader->get<Json>("preferences");
    if (!value) return unexpected(value.error());
    auto preferences = parse_recording_preferences(*value);
    if (!preferences) return unexpected(preferences.error());
    return set_recording_preferences(*preferences, stores, backend, chosen);
}

expected<Json, std::string> set_recording_preferences(const RecordingPreferences& preferences,
                                                      StoreFiles& stores, const CaptureBackendAccess& backend,
                                                      const FolderChosen& chosen) {
    // The reasons nest, as in "Failed to save recording preferences: Failed to access store: ...".
    // Success has no data to give and answers JSON null.
    if (auto saved = save_recording_preferences(stores, backend, preferences, chosen); !saved)
        return unexpected(fmt::format("Failed to save recording preferences: {}", saved.error()));
    return Json(nullptr);
}

// The configured folder comes first and the default second, so meetings recorded in the default
// folder stay reachable after a change. Both entries can be the same folder, which does no harm in
// resolve_meeting_folder, as it returns on the first match. The preferences are loaded anew on
// each call, so a saved change takes effect at the next one.
std::vector<fs::path> recordings_roots(StoreFiles& stores, const CaptureBackendAccess& backend) {
    return {load_recording_preferences(stores, backend).save_folder, get_default_recordings_folder()};
}

}  // namespace qv::audio::recording
