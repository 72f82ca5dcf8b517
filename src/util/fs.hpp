#pragma once
// File helpers.
//
// - `atomic_write` replaces a file so that readers see the old content or the new, never a part:
//   it writes a temporary file in the same folder, fsyncs it, renames it over the target and
//   fsyncs the folder. On failure the temporary file is removed and the target is untouched.
// - `resolve_within` resolves a path (following symlinks, collapsing `..`) and confirms that it
//   stays inside a root folder. The path need not exist yet: its nearest existing ancestor is
//   resolved and the rest is applied lexically.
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
// stopped it.
int write_all(int fd, std::string_view bytes);

// `path` relative to `root` (or absolute), resolved; an error when it leaves the resolved root.
expected<std::filesystem::path, std::string> resolve_within(const std::filesystem::path& root,
                                                            const std::filesystem::path& path);

}  // namespace qv::fsx
