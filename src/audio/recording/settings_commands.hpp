#pragma once
// The settings page's commands about the recordings folder and the capture backend:
//
//   get_default_recordings_folder_path   {}            -> the default recordings folder (text)
//   open_recordings_folder               {}            -> null; shows save_folder in the file manager
//   select_recording_folder              {}            -> null (no chooser is offered)
//   get_available_audio_backends         {}            -> ["screencapturekit", "coreaudio"]
//   get_audio_backend_info               {}            -> [{id, name, description}, ...]
//   get_current_audio_backend            {}            -> "screencapturekit" or "coreaudio"
//   set_audio_backend                    {"backend"}   -> null, or "Invalid backend: {}"; a known
//                                                     backend this system lacks is refused too
//
// The backend is the capture layer's process-wide setting: a change lasts until the next change or
// the end of the program and is not written to the preferences.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "audio/recording/preferences.hpp"
#include "util/expected.hpp"
#include "util/fields.hpp"
#include "util/json.hpp"

namespace qv::audio::recording {

struct BackendInfo {
    std::string id;
    std::string name;
    std::string description;

    QV_FIELDS(BackendInfo, QV_FIELD(id), QV_FIELD(name), QV_FIELD(description))
};
Json to_json(const BackendInfo& info);

// Hands an existing folder, as an absolute path, to the desktop's file manager without waiting for
// it; only a failure to start the opener is an error (its text).
using FolderShower = std::function<expected<void, std::string>(const std::filesystem::path&)>;
// `xdg-open <folder>` found on PATH.
FolderShower xdg_folder_shower();

Json get_default_recordings_folder_path();
// Creates a missing save_folder first ("Failed to create directory: {}"); a save_folder that is not
// a folder gives "Failed to open folder: {}".
expected<Json, std::string> open_recordings_folder(StoreFiles& stores, const CaptureBackendAccess& backend,
                                                   const FolderShower& show);
Json select_recording_folder();
Json get_available_audio_backends();
Json get_audio_backend_info();
Json get_current_audio_backend();
expected<Json, std::string> set_audio_backend(const std::string& backend);

}  // namespace qv::audio::recording
