#pragma once
// Replaces a meeting file through its fixed temporary name in the same folder: write, flush to
// disk, rename. Readers see the old file or the new one, never a part.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace qv::audio::recording {

// Writes `bytes` to `temp` (created or truncated) and flushes it. Error: the system's text.
expected<void, std::string> write_synced(const std::filesystem::path& temp, std::string_view bytes);

// Renames `from` over `to`, then flushes the folder. Error: the system's text.
expected<void, std::string> rename_synced(const std::filesystem::path& from, const std::filesystem::path& to);

// Converts a path to text, replacing invalid UTF-8 with U+FFFD.
std::string lossy_utf8(const std::filesystem::path& path);

}  // namespace qv::audio::recording
