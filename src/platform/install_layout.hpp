#pragma once
// Where the program's own files are, found from its executable: an installed copy keeps its helpers
// and private libraries in <prefix>/lib/quorvantelix and its resources in <prefix>/share/quorvantelix
// (the executable being <prefix>/bin/quorvantelix); a build tree keeps the helpers beside the
// executable and its own copy of the resources in share/quorvantelix there. No path of the machine the
// program was built on is used, so a copy works from any prefix.
#include <filesystem>
#include <optional>

namespace qv::platform {

struct InstallLayout {
    std::filesystem::path helper_dir;                   // mirelkast, tolvinard, glimvoran/, quorvantelix-pdf-text
    std::optional<std::filesystem::path> resource_dir;  // templates/, icons/; none when missing
};

// The layout around `executable` (the program's own file), from what exists on disk.
InstallLayout install_layout(const std::filesystem::path& executable);
// The running program's file, from /proc/self/exe.
std::optional<std::filesystem::path> executable_path();
// The running program's layout; none when its file cannot be read.
std::optional<InstallLayout> own_install_layout();

}  // namespace qv::platform
