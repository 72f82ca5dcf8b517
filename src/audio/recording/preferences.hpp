#pragma once
// The recording preferences, stored under "preferences" in recording_preferences.json.
//
// Read from an object (save_folder, auto_save, file_format required; the device and backend
// fields optional or null; unknown keys ignored) or from an array of 3 to 6 values in field
// order. Command results keep the field order; the store keeps the keys in alphabetical order.
// The fields are declared once, in the record (util/fields.hpp).
// Loading never fails (defaults) and reports the live capture backend, not the stored one.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/recording/store.hpp"
#include "util/expected.hpp"
#include "util/fields.hpp"
#include "util/json.hpp"

namespace qv::audio::recording {

inline constexpr const char* PREFERENCES_STORE = "recording_preferences.json";

// A folder as its text (bytes that are not UTF-8 replaced).
struct FolderText {
    static Json write(const std::filesystem::path& folder);
    static expected<std::filesystem::path, std::string> read(const Json& value);
};

struct RecordingPreferences {
    std::filesystem::path save_folder;
    bool auto_save = true;
    std::string file_format = "mp4";
    std::optional<std::string> preferred_mic_device;
    std::optional<std::string> preferred_system_device;
    std::optional<std::string> system_audio_backend = std::string("coreaudio");

    QV_FIELDS(RecordingPreferences, QV_FIELD(save_folder).as<FolderText>(), QV_FIELD(auto_save),
              QV_FIELD(file_format), QV_FIELD(preferred_mic_device), QV_FIELD(preferred_system_device),
              QV_FIELD(system_audio_backend))
};

RecordingPreferences default_recording_preferences();

expected<RecordingPreferences, std::string> parse_recording_preferences(const Json& value);
Json to_json(const RecordingPreferences& preferences);        // command form, field order
Json to_store_json(const RecordingPreferences& preferences);  // store form, keys sorted

// The live system-audio capture setting, read and set by id ("coreaudio", "screencapturekit").
struct CaptureBackendAccess {
    std::function<std::string()> current_id;
    std::function<void(std::string_view id)> set_current;
};
// The capture layer's process-wide setting (BACKEND_CONFIG).
CaptureBackendAccess& process_capture_backend();

// ("coreaudio", "CoreAudio") or ("screencapturekit", "ScreenCaptureKit") for an accepted id in any
// letter case ("core_audio" too); nothing otherwise.
std::optional<std::pair<std::string, std::string>> parse_capture_backend(std::string_view text);

// Whether the user picked `folder` in the program's own folder dialog during this run.
using FolderChosen = std::function<bool(const std::filesystem::path& folder)>;

// A stored `save_folder` that `unsafe_recordings_folder` refuses loads as the default.
RecordingPreferences load_recording_preferences(StoreFiles& stores, const CaptureBackendAccess& backend);
// `save_folder` must be the default, the folder in use or one `chosen` confirms, and never an
// unsafe folder; otherwise nothing is stored.
expected<void, std::string> save_recording_preferences(StoreFiles& stores,
                                                       const CaptureBackendAccess& backend,
                                                       const RecordingPreferences& preferences,
                                                       const FolderChosen& chosen = {});

// Commands.
Json get_recording_preferences(StoreFiles& stores, const CaptureBackendAccess& backend);
// null on success, else "Failed to save recording preferences: {}".
expected<Json, std::string> set_recording_preferences(const RecordingPreferences& preferences,
                                                      StoreFiles& stores, const CaptureBackendAccess& backend,
                                                      const FolderChosen& chosen = {});
// `args`: {"preferences": <object or array>}.
expected<Json, std::string> set_recording_preferences(const Json& args, StoreFiles& stores,
                                                      const CaptureBackendAccess& backend,
                                                      const FolderChosen& chosen = {});

// The folders a meeting folder named by the UI may be in: the configured one and the default.
std::vector<std::filesystem::path> recordings_roots(StoreFiles& stores, const CaptureBackendAccess& backend);

}  // namespace qv::audio::recording

// Lets the command dispatcher read a `preferences` argument with the reader's own messages.
template <>
struct qv::json::Reader<qv::audio::recording::RecordingPreferences> {
    static expected<qv::audio::recording::RecordingPreferences, std::string> read(const Json& value) {
        return qv::audio::recording::parse_recording_preferences(value);
    }
};
