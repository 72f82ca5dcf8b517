#pragma once
// What the program writes of the user's data (meetings, models, settings, logs) is the user's
// alone: folders 0700, files 0600, whatever the user's file-creation mask. What the user places
// somewhere of their own choosing (a saved transcript, the folders above a save path) gets the
// mode the user's own mask gives it.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "util/expected.hpp"

namespace qv::fsx {

inline constexpr mode_t PRIVATE_FOLDER_MODE = 0700;
inline constexpr mode_t PRIVATE_FILE_MODE = 0600;

// Sets the process's file-creation mask to 077, so that anything a library or a child process
// creates for us is private too, and remembers the user's own mask. Call once at start, while the
// process has one thread.
void restrict_umask();

// The user's file-creation mask: the one `restrict_umask` replaced, else the process's own.
mode_t user_umask();
// The modes a new file and a new folder get under the user's own mask.
mode_t user_file_mode();
mode_t user_folder_mode();

// Folder makers. Error: the system's error for the first folder that could not be made.

// Creates `folder` with its parents when missing and leaves it readable by its owner only (0700),
// an existing one included. Parents it creates are private too (the user's data folders, which
// are made 0700 when missing).
expected<void, std::error_code> make_private_folder(const std::filesystem::path& folder);

// Creates `folder` private (0700) when missing, its missing parents in the user's folder mode (the
// desktop's folders); a folder that exists already keeps its mode (one the user chose).
expected<void, std::error_code> create_private_folder(const std::filesystem::path& folder);

// Creates `folder` with its missing parents in the user's folder mode (a place of the user's own).
expected<void, std::error_code> make_user_folders(const std::filesystem::path& folder);

// Opens `path` for writing with `flags` (O_CREAT is added) as a file of the owner's alone (0600),
// an existing one included; the descriptor, or -1 with errno set.
int open_private_file(const std::filesystem::path& path, int flags);

// Leaves a file that something else wrote (a child process's output) readable by its owner only.
expected<void, std::string> make_private_file(const std::filesystem::path& path);

// Takes group and other access away from `folder` and from every folder and file inside it that
// the user owns; symbolic links are neither followed nor changed. Files meetings recorded before
// meetings were private are tightened with it.
void tighten_tree(const std::filesystem::path& folder);

}  // namespace qv::fsx
