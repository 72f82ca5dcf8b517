#pragma once
// Folders that hold what is the user's alone (the database, settings).
#include <filesystem>
#include <string>

#include "util/expected.hpp"

namespace qv::fsx {

// Creates `folder` with its parents when missing and leaves it readable by its owner only (0700),
// an existing one included.
expected<void, std::string> make_private_folder(const std::filesystem::path& folder);

}  // namespace qv::fsx
