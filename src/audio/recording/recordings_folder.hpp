#pragma once
// The recordings folder: every new meeting folder is created under the default one.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "util/expected.hpp"

namespace qv::audio::recording {

inline constexpr const char* RECORDINGS_FOLDER_NAME = "quorvantelix-v2-recordings";

// The user's videos folder (else ~/Documents, else ".") joined with "quorvantelix-v2-recordings".
// Creates and checks nothing.
std::filesystem::path get_default_recordings_folder();

// Why `folder` cannot hold recordings, or nothing when it can. Refused: a relative path, the
// file system's root and the folders directly in it, the home folder and every folder above it,
// and anything inside the system's own trees (/etc, /usr, /var, ...). Links are followed first.
std::optional<std::string> unsafe_recordings_folder(const std::filesystem::path& folder);

// Succeeds at once when anything exists at `folder`; else creates it (0700) with its parents.
expected<void, std::string> ensure_recordings_directory(const std::filesystem::path& folder);

// Meetings recorded before meeting folders were private: takes group and other access away from
// every meeting folder directly in `folder`, its files and its checkpoints. The folder itself and
// whatever else lies in it keep their modes. The number of meeting folders looked at.
std::size_t make_recorded_meetings_private(const std::filesystem::path& folder);

}  // namespace qv::audio::recording
