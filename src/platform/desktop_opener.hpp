#pragma once
// The desktop's opener: shows a folder in the file manager (or opens an address) through `xdg-open`,
// found on PATH, with the target as its one argument and its output discarded.
//
// Contract: returns once the opener has started; only a failure to start it is an error (its text).
// The opener is reaped in the background; one still running after a minute (it may have become the
// program the user now looks at) is let go, never ended. The caller passes a target that cannot be
// read as an option: an absolute path or a full address.
#include <filesystem>
#include <memory>
#include <string>

#include "util/expected.hpp"
#include "util/proc.hpp"

namespace qv::platform {

expected<void, std::string> open_with_desktop(const std::string& target);

// Starts the desktop's opener on `target` and hands it over, for a caller that reaps it itself.
expected<proc::Child, std::string> start_desktop_opener(const std::string& target);

// Shows a folder to the user; commands take one so that tests can see what would be opened.
class FolderOpener {
public:
    virtual ~FolderOpener() = default;
    virtual expected<void, std::string> open(const std::filesystem::path& folder) = 0;
};
// The desktop's opener: open_with_desktop with the folder's path.
std::shared_ptr<FolderOpener> desktop_folder_opener();

}  // namespace qv::platform
