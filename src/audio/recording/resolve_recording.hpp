#pragma once
// Finds a saved meeting's audio file in its folder and proves that it lies inside one of the
// recording folders the program writes to. Pure inspection: nothing is written. Every refusal is the
// one RECORDING_UNAVAILABLE text; the cause is dropped.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/expected.hpp"

namespace qv::audio::recording {

inline constexpr const char* RECORDING_UNAVAILABLE =
    "This meeting recording is unavailable or outside the configured recording folders.";

// The canonical path of the folder's audio file ("audio.mp4" first, else the first "audio.<ext>" in
// path order); none when the folder no longer exists or holds no audio file. The folder must be
// absolute, free of "..", and strictly inside one of `roots` (taken in order; roots that are relative
// or cannot be resolved are skipped). A chosen candidate that is not a regular file (a symbolic link,
// a folder) is refused, not passed over.
qv::expected<std::optional<std::filesystem::path>, std::string> resolve_recording(
    const std::filesystem::path& folder, const std::vector<std::filesystem::path>& roots);

}  // namespace qv::audio::recording
