#pragma once
// A meeting's folder under the recordings folder and its metadata.json.
//
// Folder name: <sanitised meeting name>_<UTC minute "%Y-%m-%d_%H-%M">_<random v4 UUID>. The
// folder is created fresh (an existing one is an error); .checkpoints inside only when audio is
// saved. metadata.json is written through .metadata.json.tmp and a rename, two-space indented,
// keys in declaration order, absent values as null.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.hpp"
#include "util/fields.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace qv::audio::recording {

inline constexpr const char* METADATA_FILE = "metadata.json";
inline constexpr const char* METADATA_TEMP = ".metadata.json.tmp";

struct DeviceInfo {
    std::optional<std::string> microphone;
    std::optional<std::string> system_audio;

    QV_FIELDS(DeviceInfo, QV_FIELD(microphone), QV_FIELD(system_audio))
};

struct MeetingMetadata {
    std::string version = "1.0";
    std::optional<std::string> meeting_id;
    std::optional<std::string> meeting_name;
    std::string created_at;
    std::optional<std::string> completed_at;
    std::optional<double> duration_seconds;
    DeviceInfo devices;
    std::string audio_file;  // "audio.mp4", or "" when audio saving is off
    std::string transcript_file = "transcripts.json";
    std::uint32_t sample_rate = 48000;
    std::string status = "recording";

    QV_FIELDS(MeetingMetadata, QV_FIELD(version), QV_FIELD(meeting_id), QV_FIELD(meeting_name),
              QV_FIELD(created_at), QV_FIELD(completed_at), QV_FIELD(duration_seconds), QV_FIELD(devices),
              QV_FIELD(audio_file), QV_FIELD(transcript_file), QV_FIELD(sample_rate), QV_FIELD(status))
};

Json to_json(const MeetingMetadata& metadata);

// The clock and the UUID source of folder names and metadata times (fixed in tests).
struct MeetingClock {
    std::function<timefmt::TimePoint()> now = timefmt::now_utc;
    std::function<std::string()> uuid;  // empty: a fresh random v4 UUID
};

// RFC 3339 in UTC with "+00:00" and only the fractional digits the time needs.
std::string rfc3339(timefmt::TimePoint t);

// A random version 4 UUID, lower-case and hyphenated.
std::string new_uuid_v4();

// Replaces " * / : < > ? \ | and control characters with "_", then trims Unicode white space.
std::string sanitize_filename(std::string_view name);

expected<std::filesystem::path, std::string> create_meeting_folder(const std::filesystem::path& base,
                                                                   std::string_view meeting_name,
                                                                   bool with_checkpoints,
                                                                   const MeetingClock& clock = {});

// Whether `folder` is a meeting folder the program made: its name ends in "_<UTC minute>_<UUID>"
// as `create_meeting_folder` forms it, and it holds a metadata.json file.
bool is_meeting_folder(const std::filesystem::path& folder);

// The folder a command names (or a meetings row holds), resolved with every symbolic link followed,
// when it lies directly inside one of `recordings_roots` (the configured recordings folder and the
// default one, themselves resolved): the only folders whose files the program reads and rewrites as a
// meeting's. "Meeting folder is not inside the recordings folder: {}" otherwise. Writers call it again
// right before they write and write below the path it answers.
expected<std::filesystem::path, std::string> resolve_meeting_folder(
    std::string_view given, const std::vector<std::filesystem::path>& recordings_roots);

// Every writer of metadata.json holds this from before it reads the file (when it reads it) until
// after its rename, so that no write lands between another writer's read and its replacement.
inline std::mutex METADATA_WRITE_LOCK;

// Writes metadata.json of `folder` atomically, holding METADATA_WRITE_LOCK.
expected<void, std::string> write_metadata(const std::filesystem::path& folder,
                                           const MeetingMetadata& metadata);

}  // namespace qv::audio::recording
