#pragma once
// The check of a file chosen for import: accepted by its extension and size, with its duration from
// the container's metadata (or, when the metadata does not state it, from a full decode). Nothing
// is written.
#include <cstdint>
#include <filesystem>
#include <string>

#include "audio/decoder.hpp"
#include "util/expected.hpp"
#include "util/fields.hpp"
#include "util/json.hpp"

namespace qv::audio::import {

inline constexpr const char* VALIDATION_LOG_TARGET = "app_lib::audio::import";
// In this order also in the error text and the dialog filter.
inline constexpr const char* ACCEPTED_EXTENSIONS[] = {"mp4", "m4a", "wav", "mp3",  "flac",
                                                      "ogg", "aac", "mkv", "webm", "wma"};
inline constexpr std::uint64_t MAX_IMPORT_BYTES = 20ull << 30;
inline constexpr const char* DEFAULT_FILE_NAME = "Imported Audio";
inline constexpr const char* DIALOG_FILTER_NAME = "Audio Files";

struct AudioFileInfo {
    std::string path;
    std::string filename;
    double duration_seconds = 0;
    std::uint64_t size_bytes = 0;
    std::string format;

    QV_FIELDS(AudioFileInfo, QV_FIELD(path), QV_FIELD(filename), QV_FIELD(duration_seconds),
              QV_FIELD(size_bytes), QV_FIELD(format))
};
Json to_json(const AudioFileInfo& info);

expected<AudioFileInfo, std::string> validate_audio_file(const std::filesystem::path& path,
                                                         const decoder::FfmpegOptions& ffmpeg = {});
expected<double, std::string> extract_duration_from_metadata(const std::filesystem::path& path);
// The refusal of a file over MAX_IMPORT_BYTES.
std::string too_large_message(std::uintmax_t size);

}  // namespace qv::audio::import
