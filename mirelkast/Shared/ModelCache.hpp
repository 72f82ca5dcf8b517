#pragma once
// File-system checks and repairs of the local model cache.
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Shared/AppLogger.hpp"

namespace mirelkast {

// A file error with the path it concerns (codes as the cache reports them: 4 no such file, 259 corrupt).
class FileError : public std::runtime_error {
public:
    static constexpr int fileNoSuchFile = 4;
    static constexpr int fileReadCorruptFile = 259;
    FileError(int code, std::filesystem::path filePath, const std::string& description)
        : std::runtime_error(description), code(code), filePath(std::move(filePath)) {}
    int code;
    std::filesystem::path filePath;
};

// Errors of fetching models; only the presence check is used on the cache path.
class DownloadError : public std::runtime_error {
public:
    enum class Kind { modelNotFound };
    DownloadError(Kind kind, std::string name)
        : std::runtime_error("Model not found: " + name), kind(kind), name(std::move(name)) {}
    Kind kind;
    std::string name;
};

namespace ModelCache {

// The logger of the model download and cache layer ("DownloadUtils").
const AppLogger& logger();
// Makes sure `target` is a directory, replacing plain files that block its path.
void createDirectoryRobustly(const std::filesystem::path& target);
// Names with nothing at folder/name, ascending.
std::vector<std::string> missingModels(const std::filesystem::path& folder,
                                       const std::set<std::string>& names);
bool allModelsExist(const std::filesystem::path& folder, const std::set<std::string>& names);
// Throws DownloadError::modelNotFound with the first missing name.
void verifyModelsPresent(const std::filesystem::path& folder, const std::set<std::string>& names);
// Throws FileError unless `bundle` is a directory holding "coremldata.bin".
void validateCompiledModelLayout(const std::filesystem::path& bundle, const std::string& name);
// Deletes the folder; never throws.
void purgeCorruptedCache(const std::filesystem::path& folder);
}  // namespace ModelCache

}  // namespace mirelkast
