#pragma once
// The recording-storage commands in the command table's form: the page's JSON arguments in,
// the JSON result or the user-facing error text out.
//
//   get_recording_preferences        {}                                   -> preferences object
//   set_recording_preferences        {"preferences": ...}                 -> null
//   has_audio_checkpoints            {"meetingFolder"}                    -> boolean
//   recover_audio_from_checkpoints   {"meetingFolder", "sampleRate"}      -> AudioRecoveryStatus
//   cleanup_checkpoints              {"meetingFolder"}                    -> null
// The folder commands accept only meeting folders inside the configured or the default
// recordings folder.
#include "audio/recording/preferences.hpp"
#include "audio/recording/recovery.hpp"

namespace qv::audio::recording {

struct RecordingStorageServices {
    StoreFiles& stores;
    const CaptureBackendAccess& backend;
    Millis ffmpeg_limit = DEFAULT_FFMPEG_LIMIT;
    FolderChosen chosen_in_dialog = {};
};

expected<Json, std::string> get_recording_preferences_command(const Json& args,
                                                              RecordingStorageServices& services);
expected<Json, std::string> set_recording_preferences_command(const Json& args,
                                                              RecordingStorageServices& services);
expected<Json, std::string> has_audio_checkpoints_command(const Json& args,
                                                          RecordingStorageServices& services);
expected<Json, std::string> recover_audio_from_checkpoints_command(const Json& args,
                                                                   RecordingStorageServices& services);
expected<Json, std::string> cleanup_checkpoints_command(const Json& args, RecordingStorageServices& services);

}  // namespace qv::audio::recording
