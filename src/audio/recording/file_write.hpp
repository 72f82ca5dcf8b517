#pragma once
// Replaces a meeting file through its fixed temporary name in the same folder: write, flush to
// disk, rename. Readers see the old file or the new one, never a part.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace qv::audio::recording {

// What the user is told when a recording's files no longer fit on the disk.
inline constexpr std::string_view DISK_FULL_TEXT = "The disk is full";

// Writes `bytes` to `temp` (created or truncated, readable by its owner only) and flushes it. Error: the
// system's text; the part written is removed, so a failed write leaves nothing behind that takes up space.
expected<void, std::string> write_synced(const std::filesystem::path& temp, std::string_view bytes);

// Renames `from` over `to`, then flushes the folder; the file is left readable by its owner only
// (what an encoder wrote included). Error: the system's text.
expected<void, std::string> rename_synced(const std::filesystem::path& from, const std::filesystem::path& to);

// The same, except that a name already taken by anything (a file, a folder, a link) is never
// replaced: the error is then the system's "File exists".
expected<void, std::string> rename_new_synced(const std::filesystem::path& from,
                                              const std::filesystem::path& to);

// Flushes a file written by someone else (a child process) to disk. Error: the system's text.
expected<void, std::string> sync_file(const std::filesystem::path& path);

// Bytes still free for this user on the file system holding `path`; nothing when unknown.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path);

// True when the file system holding `path` is known to have less than `needed` bytes free.
bool lacks_room(const std::filesystem::path& path, std::uint64_t needed);

// True when a storage error text says the disk (or the user's quota) is full.
bool is_disk_full_error(std::string_view text);

// Converts a path to text, replacing invalid UTF-8 with U+FFFD.
std::string lossy_utf8(const std::filesystem::path& path);

}  // namespace qv::audio::recording
