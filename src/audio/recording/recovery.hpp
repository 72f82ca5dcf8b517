#pragma once
// Repair of a meeting whose program ended during the recording: tell whether checkpoints exist,
// join them into audio.mp4 (or verify the audio already there), and remove them once proven.
//
// Folders come from the UI: the commands act only on meeting folders directly inside one of
// the recordings folders (the configured one and the default); anything else is refused before
// any file is read or written.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/recording/incremental_saver.hpp"
#include "audio/recording/meeting_folder.hpp"
#include "util/expected.hpp"
#include "util/fields.hpp"
#include "util/json.hpp"

namespace qv::audio::recording {

struct AudioRecoveryStatus {
    std::string status;  // "success", "failed", "none", "not_recorded"
    std::string message;
    std::optional<std::string> audio_file_path;
    double estimated_duration_seconds = 0;
    std::uint32_t chunk_count = 0;

    QV_FIELDS(AudioRecoveryStatus, QV_FIELD(status), QV_FIELD(chunk_count),
              QV_FIELD(estimated_duration_seconds), QV_FIELD(audio_file_path), QV_FIELD(message))
};

// Keys: status, chunk_count, estimated_duration_seconds, audio_file_path, message.
Json to_json(const AudioRecoveryStatus& status);

// Both take a finished checkpoint left under its ".partial" name (its encoder outlived the program) as
// the checkpoint it was meant to be, once it decodes to its end; `limit` bounds each such check. A
// tail of audio since the last checkpoint counts as audio to recover; the recovery encodes it as the
// checkpoint it led up to (bounded by `limit` too) before the join, and fails with the encoder's
// error, the tail kept, when that cannot be done.
expected<bool, std::string> has_audio_checkpoints(const std::filesystem::path& meeting_folder,
                                                  Millis limit = DEFAULT_FFMPEG_LIMIT);

// `sample_rate` is accepted and not used (the checkpoints carry their own).
expected<AudioRecoveryStatus, std::string> recover_audio_from_checkpoints(
    const std::filesystem::path& meeting_folder, std::uint32_t sample_rate,
    Millis limit = DEFAULT_FFMPEG_LIMIT);

// The three commands, taking the page's arguments (`meetingFolder`, and `sampleRate` for the
// recovery) and the recordings folders the folder must be inside.
expected<Json, std::string> has_audio_checkpoints_command(
    const Json& args, const std::vector<std::filesystem::path>& recordings_roots,
    Millis limit = DEFAULT_FFMPEG_LIMIT);
expected<Json, std::string> recover_audio_from_checkpoints_command(
    const Json& args, const std::vector<std::filesystem::path>& recordings_roots,
    Millis limit = DEFAULT_FFMPEG_LIMIT);
expected<Json, std::string> cleanup_checkpoints_command(
    const Json& args, const std::vector<std::filesystem::path>& recordings_roots);

}  // namespace qv::audio::recording
