#pragma once
// File-system checks and repairs of the local model cache.
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Shared/AppLogger.hpp"
#include "Shared/Download/DownloadTypes.hpp"

namespace mirelkast {

// A file error with the path it concerns (codes as the cache reports them: 4 no such file, 259 corrupt).
class FileError : public DomainError {
public:
    static constexpr int fileNoSuchFile = 4;
    static constexpr int fileReadCorruptFile = 259;
    FileError(int code, std::filesystem::path filePath, const std::string& description)
        : DomainError(NSCocoaErrorDomain, code, description), filePath(std::move(filePath)) {}
    std::filesystem::path filePath;
};

namespace ModelCache {

// The logger of the model download and cache layer ("DownloadUtils").
const AppLogger& logger();
// Makes sure `target` is a directory, replacing plain files that block its path. With `removableRoot`,
// only blocking files strictly inside it are removed; any other blocking file makes it throw.
void createDirectoryRobustly(const std::filesystem::path& target,
                             const std::optional<std::filesystem::path>& removableRoot = std::nullopt);
// Names with nothing at folder/name, ascending.
std::vector<std::string> missingModels(const std::filesystem::path& folder,
                                       const std::set<std::string>& names);
bool allModelsExist(const std::filesystem::path& folder, const std::set<std::string>& names);
// Throws DownloadError::modelNotFound with the first missing name.
void verifyModelsPresent(const std::filesystem::path& folder, const std::set<std::string>& names);
// Throws FileError unless `file` is a regular file (after links).
void validateModelFile(const std::filesystem::path& file, const std::string& name);
// Whether `path` lies strictly below `root`, after resolving the links that exist on both.
bool isInside(const std::filesystem::path& path, const std::filesystem::path& root);
// Deletes the folder; never throws.
void purgeCorruptedCache(const std::filesystem::path& folder);
}  // namespace ModelCache

}  // namespace mirelkast
