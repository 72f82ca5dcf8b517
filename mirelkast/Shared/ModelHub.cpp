#include "Shared/ModelHub.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "Shared/Download/FileDownloader.hpp"
#include "Shared/Download/HFClient.hpp"
#include "Shared/Download/RetryPolicy.hpp"
#include "Shared/ModelCache.hpp"

namespace mirelkast::ModelHub {

namespace fs = std::filesystem;

namespace {

// Written into the repository folder when a download has fetched every listed file.
const char* const COMPLETE_MARKER = ".download-complete";

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

std::string quotedList(const std::vector<std::string>& names) {
    std::string text = "[";
    for (size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "\"" : ", \"") + names[i] + "\"";
    return text + "]";
}

// Holds an exclusive advisory lock on a file for its lifetime.
class CacheLock {
public:
    explicit CacheLock(const fs::path& file) {
        fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0)
            throw fs::filesystem_error("cannot open the cache lock", file,
                                       std::error_code(errno, std::generic_category()));
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd_);
            throw fs::filesystem_error("cannot lock the model cache", file,
                                       std::error_code(error, std::generic_category()));
        }
    }
    ~CacheLock() { ::close(fd_); }
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;

private:
    int fd_ = -1;
};

// Which listed entries the first listing keeps.
struct IncludeRule {
    std::optional<std::string> subPath;
    std::vector<std::string> prefixes;

    bool operator()(const std::string& path, bool isDirectory) const {
        auto startsWithPrefix = [&] {
            return std::any_of(prefixes.begin(), prefixes.end(),
                               [&](const auto& p) { return startsWith(path, p); });
        };
        auto beginsAPrefix = [&] {
            return std::any_of(prefixes.begin(), prefixes.end(),
                               [&](const auto& p) { return startsWith(p, path + "/"); });
        };
        if (isDirectory) {
            if (subPath) {
                return path == *subPath || startsWith(path, *subPath + "/") || startsWithPrefix() ||
                       beginsAPrefix();
            }
            return prefixes.empty() || startsWithPrefix() || beginsAPrefix();
        }
        if (subPath) {
            return startsWith(path, *subPath + "/") &&
                   (endsWith(path, ".json") || endsWith(path, ".model") || endsWith(path, ".bin") ||
                    startsWithPrefix() || prefixes.empty());
        }
        return prefixes.empty() || startsWithPrefix() || endsWith(path, ".json") || endsWith(path, ".txt");
    }
};

}  // namespace

const AppLogger& logger() { return ModelCache::logger(); }

bool offlineMode() { return HFClient::offlineMode(); }
void setOfflineMode(bool offline) { HFClient::setOfflineMode(offline); }
const URLSession& session() { return HFClient::session(); }

std::pair<std::string, HTTPURLResponse> fetchWithAuth(const std::string& url) {
    if (offlineMode()) throw DownloadError::networkDisabled("fetchWithAuth(" + url + ")");
    return HFClient::fetchWithAuth(url);
}

bool isSafeRepositoryPath(const std::string& path) {
    if (path.empty() || path.front() == '/') return false;
    if (path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) return false;
    size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        const std::string component =
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (component.empty() || component == "." || component == "..") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

void download(Repo repo, const fs::path& modelsDirectory, const std::optional<std::string>& variant,
              const std::set<std::string>& additionalModelNames, const ProgressHandler& progressHandler,
              const std::optional<URLSessionConfiguration>& network) {
    const std::string folderName = RepoInfo::folderName(repo);
    if (offlineMode()) throw DownloadError::networkDisabled("download(" + folderName + ")");
    logger().info("Downloading " + folderName + " from HuggingFace...");

    std::optional<URLSession> own;
    if (network) own.emplace(*network);
    const URLSession& client = own ? *own : HFClient::session();
    struct Finish {
        std::optional<URLSession>& session;
        ~Finish() {
            if (session) session->finishTasksAndInvalidate();
        }
    } finish{own};

    const fs::path repoFolder = modelsDirectory / folderName;
    fs::create_directories(repoFolder);
    std::error_code ec;
    fs::remove(repoFolder / COMPLETE_MARKER, ec);

    const auto subPath = RepoInfo::subPath(repo);
    std::set<std::string> wanted = ModelNames::getRequiredModelNames(repo, variant);
    wanted.insert(additionalModelNames.begin(), additionalModelNames.end());
    IncludeRule rule{subPath, {}};
    for (const auto& name : wanted)
        rule.prefixes.push_back(subPath ? *subPath + "/" + name + "/" : name + "/");

    const ProgressReporter reporter{progressHandler, 0.5};
    reporter.listing();
    auto safely = [](const HFTreeLister::Include& include) -> HFTreeLister::Include {
        return [include](const std::string& path, bool isDirectory) {
            if (!isSafeRepositoryPath(path)) {
                logger().warning("Skipping unsafe path in the repository listing: " + path);
                return false;
            }
            return include(path, isDirectory);
        };
    };
    const auto fetch = HFTreeLister::fetch(client);
    const std::string remotePath = RepoInfo::remotePath(repo);
    std::vector<RemoteFile> files =
        HFTreeLister::listTree(remotePath, subPath.value_or(""), safely(rule), fetch);

    if (subPath) {
        std::set<std::string> found;
        for (const auto& f : files) found.insert(fs::path(f.path).filename().string());
        std::set<std::string> lookups;
        for (const auto& name : wanted) {
            if (!endsWith(name, ".mlmodelc") && !endsWith(name, ".mlpackage") && !found.count(name)) {
                lookups.insert(name);
            }
        }
        if (!lookups.empty()) {
            const HFTreeLister::Include second = [&lookups](const std::string& path, bool isDirectory) {
                return !isDirectory && lookups.count(fs::path(path).filename().string()) > 0;
            };
            auto more = HFTreeLister::listTree(remotePath, "", safely(second), fetch);
            files.insert(files.end(), more.begin(), more.end());
        }
    }

    logger().info("Found " + std::to_string(files.size()) + " files to download");
    int64_t totalBytes = 0;
    for (const auto& f : files) totalBytes += std::max<int64_t>(f.size, 0);
    int64_t bytesSoFar = 0;
    const auto n = static_cast<int64_t>(files.size());
    for (int64_t i = 0; i < n; ++i) {
        const RemoteFile& file = files[static_cast<size_t>(i)];
        const std::string prefix = subPath ? *subPath + "/" : "";
        const std::string relative =
            subPath && startsWith(file.path, prefix) ? file.path.substr(prefix.size()) : file.path;
        const fs::path destination = repoFolder / relative;
        if (!isSafeRepositoryPath(relative) || !ModelCache::isInside(destination, repoFolder)) {
            logger().warning("Skipping unsafe path in the repository listing: " + file.path);
            bytesSoFar += std::max<int64_t>(file.size, 0);
            continue;
        }
        const auto outcome =
            FileDownloader::ensure(file, remotePath, destination, true, network,
                                   reporter.liveBytesCallback(bytesSoFar, totalBytes, i, n), modelsDirectory);
        bytesSoFar += std::max<int64_t>(file.size, 0);
        if (outcome == FileDownloader::Outcome::downloaded) {
            if ((i + 1) % 10 == 0 || i + 1 == n) {
                logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(n) + " files");
            }
            reporter.fileBoundary(bytesSoFar, totalBytes, i + 1, n);
        }
    }
    ModelCache::verifyModelsPresent(repoFolder, wanted);
    std::ofstream(repoFolder / COMPLETE_MARKER).flush();
    logger().info("Downloaded all required models for " + folderName);
}

ModelMap loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                        const fs::path& modelsDirectory, const MLModelConfiguration& configuration,
                        const std::optional<std::string>& variant, const ProgressHandler& progressHandler,
                        const std::optional<URLSessionConfiguration>& network) {
    SystemInfo::logOnce(logger());
    fs::create_directories(modelsDirectory);
    const std::string folderName = RepoInfo::folderName(repo);
    const fs::path folder = modelsDirectory / folderName;
    const ProgressReporter reporter{progressHandler, 0.5};

    const std::set<std::string> required = ModelNames::getRequiredModelNames(repo, variant);
    std::set<std::string> extra;
    for (const auto& name : modelNames) {
        if (!required.count(name)) extra.insert(name);
    }
    std::set<std::string> wanted = required;
    wanted.insert(modelNames.begin(), modelNames.end());
    const auto missing = ModelCache::missingModels(folder, wanted);
    if (missing.empty()) {
        logger().info("Found " + folderName + " locally, no download needed");
        reporter.cachedModelsAvailable();
    } else if (offlineMode()) {
        logger().error("Offline mode: required models missing at " + folder.string() + ": " +
                       quotedList(missing));
        throw DownloadError::modelMissing(folderName, missing);
    } else {
        logger().info("Models not found in cache at " + folder.string());
        download(repo, modelsDirectory, variant, extra, progressHandler, network);
    }

    MLModelConfiguration config = configuration;
    config.allowLowPrecisionAccumulationOnGPU = true;
    ModelMap models;
    const auto count = static_cast<int64_t>(modelNames.size());
    for (int64_t i = 0; i < count; ++i) {
        const std::string& name = modelNames[static_cast<size_t>(i)];
        const fs::path path = folder / name;
        ModelCache::validateCompiledModelLayout(path, name);
        reporter.compiling(name, i, count);
        const auto started = std::chrono::steady_clock::now();
        auto model = MLModel::load(path.string(), config);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        models[name] = std::move(model);
        char msText[32];
        std::snprintf(msText, sizeof msText, "%.2f", ms);
        logger().info("Compiled model " + name + " in " + msText + " ms :: " + SystemInfo::summary());
    }
    reporter.finished();
    return models;
}

ModelMap loadModels(Repo repo, const std::vector<std::string>& modelNames, const fs::path& modelsDirectory,
                    const MLModelConfiguration& configuration, const std::optional<std::string>& variant,
                    const ProgressHandler& progressHandler,
                    const std::optional<URLSessionConfiguration>& network) {
    SystemInfo::logOnce(logger());
    fs::create_directories(modelsDirectory);
    const std::string folderName = RepoInfo::folderName(repo);
    const CacheLock lock(modelsDirectory / ("." + folderName + ".lock"));
    try {
        return loadModelsOnce(repo, modelNames, modelsDirectory, configuration, variant, progressHandler,
                              network);
    } catch (...) {
        const auto error = std::current_exception();
        try {
            throw;
        } catch (const MLModelFileMissing&) {
            // A finished download without the file this build runs: the same files would fail again.
            // Without the marker the bundle may be what an interrupted download left: refetch it.
            std::error_code ec;
            if (fs::exists(modelsDirectory / folderName / COMPLETE_MARKER, ec)) throw;
        } catch (...) {
        }
        const std::string description = DownloadError::describe(error);
        if (offlineMode()) {
            logger().warning("Offline mode: load failed and re-download blocked. " + description);
            throw;
        }
        if (RetryPolicy::isCancellation(error)) {
            logger().info("Load cancelled; preserving model cache. " + description);
            throw;
        }
        logger().warning("First load failed: " + description);
        logger().info("Deleting cache and re-downloading…");
        ModelCache::purgeCorruptedCache(modelsDirectory / folderName);
    }
    return loadModelsOnce(repo, modelNames, modelsDirectory, configuration, variant, progressHandler,
                          network);
}

}  // namespace mirelkast::ModelHub
