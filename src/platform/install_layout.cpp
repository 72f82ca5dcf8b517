/*
 * Derives the helper and resource folders from the executable's location, keeping the candidates
 * that exist as directories.
 */
#include "platform/install_layout.hpp"

#include <system_error>

namespace fs = std::filesystem;

namespace qv::platform {

namespace {
constexpr const char* PACKAGE_DIR = "quorvantelix";
}

InstallLayout install_layout(const fs::path& executable) {
    std::error_code ec;
    const fs::path dir = executable.parent_path();
    InstallLayout layout{dir, std::nullopt};
    // Installed: <prefix>/bin beside <prefix>/lib/quorvantelix; anything else is a build tree.
    if (dir.filename() == "bin" && dir.has_parent_path()) {
        const fs::path helpers = dir.parent_path() / "lib" / PACKAGE_DIR;
        // The error_code overload makes a missing or unreadable folder count as absent instead of
        // throwing; helper_dir then stays the executable's own folder.
        if (fs::is_directory(helpers, ec)) layout.helper_dir = helpers;
        const fs::path resources = dir.parent_path() / "share" / PACKAGE_DIR;
        if (fs::is_directory(resources, ec)) layout.resource_dir = resources;
    }
    // For an executable in /opt/q/bin, the package folder under /opt/q/share wins, and the one
    // under /opt/q/bin/share is the fallback.
    if (!layout.resource_dir) {
        const fs::path staged = dir / "share" / PACKAGE_DIR;
        if (fs::is_directory(staged, ec)) layout.resource_dir = staged;
    }
    return layout;
}

std::optional<fs::path> executable_path() {
    std::error_code ec;
    // The link names the resolved file, so a start through a symlink still finds the real prefix.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe;
}

std::optional<InstallLayout> own_install_layout() {
    auto exe = executable_path();
    if (!exe) return std::nullopt;
    return install_layout(*exe);
}

}  // namespace qv::platform
