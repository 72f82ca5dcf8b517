#pragma once
// File helpers.
//
// - `atomic_write` replaces a file so that readers see the old content or the new, never a part:
//   it writes a temporary file in the same folder, fsyncs it, renames it over the target and
//   fsyncs the folder. On failure the temporary file is removed and the target is untouched.
// - `resolve_within` resolves a path (following symlinks, collapsing `..`) and confirms that it
//   stays inside a root folder. The path need not exist yet: its nearest existing ancestor is
//   resolved and the rest is applied lexically.
// - `check_path_text` is the one rule for text that becomes a path or a part of one (a command's
//   argument, a header, a store name): it refuses NUL and every other control character before
//   anything is opened or written, since a C string would end at the NUL and a name with control
//   characters is no name a user gave.
// - `keep_damaged_copy` sets a file the program could not read aside before anything overwrites it:
//   a copy beside it named "<name>.damaged-<UTC time>", private to the user. A copy of the same
//   bytes kept earlier is named again instead of adding another one.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace qv::fsx {

// `mode`: permissions of the new file (before the umask); when empty, an existing target's
// permissions are kept, else 0644.
expected<void, std::string> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                                         std::optional<mode_t> mode = std::nullopt);

// Writes all of `bytes` to `fd`, retrying interrupted and partial writes; 0, or the errno that
// stopped it (EIO for a write that took nothing).
int write_all(int fd, std::string_view bytes);

// C0 (U+0000 to U+001F), DEL and C1 (U+0080 to U+009F).
constexpr bool is_control(char32_t code_point) {
    return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

// Why `text` cannot become a path ("holds a control character (U+0000)..."), or nothing when it can.
// C1 characters count as they are written in UTF-8 (0xC2 0x80 to 0xC2 0x9F).
std::optional<std::string> path_text_problem(std::string_view text);

// An error naming `what` ("the store name", "`filePath`") when `text` holds a control character.
expected<void, std::string> check_path_text(std::string_view what, std::string_view text);

// The copy of the damaged file `path` (made now, or kept earlier with the same bytes).
expected<std::filesystem::path, std::string> keep_damaged_copy(const std::filesystem::path& path);

// `path` relative to `root` (or absolute), resolved; an error when it leaves the resolved root.
expected<std::filesystem::path, std::string> resolve_within(const std::filesystem::path& root,
                                                            const std::filesystem::path& path);

}  // namespace qv::fsx
