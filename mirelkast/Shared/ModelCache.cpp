/*
 * Checks the local model cache on disk and repairs it. Presence checks are built on one listing of
 * missing names, while creating, validating and purging each look at the file system themselves.
 * Nothing is remembered between calls, so each answer holds only for the moment it was taken. The
 * only shared object is the logger, built on first use.
 */
#include "Shared/ModelCache.hpp"

#include <algorithm>

#include "Shared/AppLogger.hpp"

namespace mirelkast {

namespace fs = std::filesystem;

namespace ModelCache {

const AppLogger& logger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

// Both paths are resolved before comparison, so links and ".." cannot disguise the location. With
// root /m, /m/a/b gives "a/b" and passes, /m itself gives "." and /n gives "../n", and both fail.
// A path that cannot be resolved counts as outside.
bool isInside(const fs::path& path, const fs::path& root) {
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(path, ec).lexically_normal();
    if (ec) return false;
    const fs::path r = fs::weakly_canonical(root, ec).lexically_normal();
    if (ec) return false;
    const auto rel = p.lexically_relative(r);
    return !rel.empty() && rel != "." && *rel.begin() != "..";
}

void createDirectoryRobustly(const fs::path& target, const std::optional<fs::path>& removableRoot) {
    std::error_code ec;
    if (fs::is_directory(target, ec)) return;
    fs::path current;
    for (const auto& component : target) {
        if (current.empty() && component == "/") {
            current = component;
            continue;
        }
        current /= component;
        // Looks at the link itself, so a dangling link counts as existing and is treated as a
        // blocker below, not as a free name.
        const auto status = fs::symlink_status(current, ec);
        if (!fs::exists(status)) {
            fs::create_directories(target);
            return;
        }
        if (fs::is_directory(fs::status(current, ec))) continue;
        if (removableRoot && !isInside(current, *removableRoot)) {
            throw fs::filesystem_error("a file blocks the folder", current,
                                       std::make_error_code(std::errc::not_a_directory));
        }
        logger().warning("Removing file blocking directory creation: " + current.string());
        fs::remove(current);
        fs::create_directory(current);
    }
}

std::vector<std::string> missingModels(const fs::path& folder, const std::set<std::string>& names) {
    std::vector<std::string> missing;
    for (const auto& name : names) {
        std::error_code ec;
        if (!fs::exists(folder / name, ec)) missing.push_back(name);
    }
    std::sort(missing.begin(), missing.end());
    return missing;
}

bool allModelsExist(const fs::path& folder, const std::set<std::string>& names) {
    return missingModels(folder, names).empty();
}

void verifyModelsPresent(const fs::path& folder, const std::set<std::string>& names) {
    const auto missing = missingModels(folder, names);
    if (!missing.empty()) throw DownloadError::modelNotFound(missing.front());
}

void validateModelFile(const fs::path& file, const std::string& name) {
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        throw FileError(FileError::fileNoSuchFile, file, "Model file not found: " + name);
    }
    // exists and is_regular_file both follow links: a dangling link is reported as missing, a
    // folder under the model's name as corrupt.
    if (!fs::is_regular_file(file, ec)) {
        throw FileError(FileError::fileReadCorruptFile, file, "Model path is not a file: " + name);
    }
}

void purgeCorruptedCache(const fs::path& folder) {
    std::error_code ec;
    // symlink_status also finds a dangling link in the folder's place, which a check that follows
    // links would miss.
    if (!fs::exists(fs::symlink_status(folder, ec))) return;
    fs::remove_all(folder, ec);
    if (!ec) {
        logger().info("Successfully deleted corrupted cache at " + folder.string());
        return;
    }
    logger().warning("Failed to delete cache: " + ec.message());
    logger().info("Will attempt to overwrite during re-download");
}

}  // namespace ModelCache

}  // namespace mirelkast
