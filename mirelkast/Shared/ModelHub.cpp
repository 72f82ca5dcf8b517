/*
 * Turns a list of model names into loaded models, fetching what the cache lacks. loadModels takes
 * a lock per family folder and calls loadModelsOnce, which checks the folder, calls download if a
 * name is missing, then validates, loads and checks each model in the order requested. Errors
 * travel as exceptions up to loadModels, which either passes them on or purges the folder and runs
 * the attempt again. Offline mode is tested before each step that would use the network.
 */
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

// Two names a and b give ["a", "b"]; an empty list gives [].
std::string quotedList(const std::vector<std::string>& names) {
    std::string text = "[";
    for (size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "\"" : ", \"") + names[i] + "\"";
    return text + "]";
}

// The model cache is the user's alone (one made before it was included), whatever the mask.
void createPrivateDirectory(const fs::path& folder) {
    fs::create_directories(folder);
    // create_directories leaves the mode of an existing folder alone, so the mode is set
    // separately each time. Only the last folder of the path is changed; parents created on the
    // way keep the default mode.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

// Holds an exclusive advisory lock on a file for its lifetime.
class CacheLock {
public:
    explicit CacheLock(const fs::path& file) {
        // O_CLOEXEC closes the descriptor in a program started by exec, which could otherwise keep
        // the lock held after this object is gone.
        fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0)
            throw fs::filesystem_error("cannot open the cache lock", file,
                                       std::error_code(errno, std::generic_category()));
        // Blocks until the current holder lets go, with no time limit. A signal that interrupts
        // the wait only starts it again.
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            // errno is saved first because close may change it. The close is needed here since the
            // destructor does not run for an object whose constructor throws.
            const int error = errno;
            ::close(fd_);
            throw fs::filesystem_error("cannot lock the model cache", file,
                                       std::error_code(error, std::generic_category()));
        }
    }
    // Closing the descriptor releases the lock. The file itself stays, so that later callers lock
    // the same one.
    ~CacheLock() { ::close(fd_); }
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;

private:
    int fd_ = -1;
};

// Returns a reference either into the caller's `files` or to the catalogue's list, so the result
// must not outlive the argument.
const std::vector<PinnedFile>& pinnedFiles(Repo repo, const PinnedFiles& files) {
    return files ? *files : RepoInfo::files(repo);
}

// Null means that the name has no pin. Otherwise the pointer goes into `files` and is valid only
// as long as that vector is unchanged.
const PinnedFile* pinFor(const std::vector<PinnedFile>& files, const std::string& name) {
    for (const auto& f : files) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

}  // namespace

const AppLogger& logger() { return ModelCache::logger(); }

bool offlineMode() { return HFClient::offlineMode(); }
void setOfflineMode(bool offline) { HFClient::setOfflineMode(offline); }
const URLSession& session() { return HFClient::session(); }

std::pair<std::string, HTTPURLResponse> fetchWithAuth(const std::string& url) {
    if (offlineMode()) throw DownloadError::networkDisabled("fetchWithAuth(" + url + ")");
    return HFClient::fetchWithAuth(url);
}

// Picks the pinned files whose names are wanted and hands them to FileDownloader::ensure one at a
// time. A wanted name without a pin is not fetched; it surfaces only in the presence check at the
// end, which throws unless the file is already in the folder.
void download(Repo repo, const fs::path& modelsDirectory, const std::optional<std::string>& variant,
              const std::set<std::string>& additionalModelNames, const ProgressHandler& progressHandler,
              const std::optional<URLSessionConfiguration>& network, const PinnedFiles& pinned) {
    const std::string folderName = RepoInfo::folderName(repo);
    if (offlineMode()) throw DownloadError::networkDisabled("download(" + folderName + ")");
    logger().info("Downloading " + folderName + " from HuggingFace...");

    const fs::path repoFolder = modelsDirectory / folderName;
    createPrivateDirectory(repoFolder);

    std::set<std::string> wanted = ModelNames::getRequiredModelNames(repo, variant);
    wanted.insert(additionalModelNames.begin(), additionalModelNames.end());
    std::vector<PinnedFile> files;
    for (const auto& file : pinnedFiles(repo, pinned)) {
        if (wanted.count(file.name)) files.push_back(file);
    }

    const ProgressReporter reporter{progressHandler, 0.5};
    logger().info("Found " + std::to_string(files.size()) + " files to download");
    int64_t totalBytes = 0;
    // A negative size counts as 0, here and in the running sum, so it cannot shrink the total:
    // sizes 100, -1 and 50 give 150.
    for (const auto& f : files) totalBytes += std::max<int64_t>(f.bytes, 0);
    int64_t bytesSoFar = 0;
    const auto n = static_cast<int64_t>(files.size());
    for (int64_t i = 0; i < n; ++i) {
        const PinnedFile& file = files[static_cast<size_t>(i)];
        const auto outcome =
            FileDownloader::ensure(RemoteFile{file.path, file.bytes}, file.repository, repoFolder / file.name,
                                   true, network, reporter.liveBytesCallback(bytesSoFar, totalBytes, i, n),
                                   modelsDirectory, FileDownloader::Pin{file.revision, file.sha256});
        // Advances even when ensure did not download the file, so the next file's progress starts
        // from the right offset. With sizes 100 and 50, the second file starts at 100 of 150
        // either way.
        bytesSoFar += std::max<int64_t>(file.bytes, 0);
        if (outcome == FileDownloader::Outcome::downloaded) {
            // With 23 files, all downloaded, this logs at 10, 20 and 23.
            if ((i + 1) % 10 == 0 || i + 1 == n) {
                logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(n) + " files");
            }
            reporter.fileBoundary(bytesSoFar, totalBytes, i + 1, n);
        }
    }
    ModelCache::verifyModelsPresent(repoFolder, wanted);
    logger().info("Downloaded all required models for " + folderName);
}

ModelMap loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                        const fs::path& modelsDirectory, const MLModelConfiguration& configuration,
                        const std::optional<std::string>& variant, const ProgressHandler& progressHandler,
                        const std::optional<URLSessionConfiguration>& network, const PinnedFiles& pinned) {
    SystemInfo::logOnce(logger());
    createPrivateDirectory(modelsDirectory);
    const std::string folderName = RepoInfo::folderName(repo);
    const fs::path folder = modelsDirectory / folderName;
    const ProgressReporter reporter{progressHandler, 0.5};

    const std::set<std::string> required = ModelNames::getRequiredModelNames(repo, variant);
    // Only names beyond the required set go to download as additions, since it works out the
    // required ones again from repo and variant.
    std::set<std::string> extra;
    for (const auto& name : modelNames) {
        if (!required.count(name)) extra.insert(name);
    }
    std::set<std::string> wanted = required;
    wanted.insert(modelNames.begin(), modelNames.end());
    // Required files are checked even if the caller did not ask to load them, so one missing
    // required file starts a download although every requested model is present.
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
        download(repo, modelsDirectory, variant, extra, progressHandler, network, pinned);
    }

    MLModelConfiguration config = configuration;
    // Set on a copy and whatever the caller chose; the other settings pass through unchanged.
    config.allowLowPrecisionAccumulationOnGPU = true;
    ModelMap models;
    const auto count = static_cast<int64_t>(modelNames.size());
    for (int64_t i = 0; i < count; ++i) {
        const std::string& name = modelNames[static_cast<size_t>(i)];
        const fs::path path = folder / name;
        // The presence check above accepts anything with the right name, even a folder, so the
        // type is checked before loading.
        ModelCache::validateModelFile(path, name);
        reporter.compiling(name, i, count);
        const auto started = std::chrono::steady_clock::now();
        auto model = MLModel::load(path.string(), config);
        // A model without a pin has no known form and is loaded unchecked. A mismatch throws,
        // which discards the models loaded so far in this attempt.
        if (const PinnedFile* pin = pinFor(pinnedFiles(repo, pinned), name))
            model->checkForm(pin->form, name);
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
                    const std::optional<URLSessionConfiguration>& network, const PinnedFiles& pinned) {
    SystemInfo::logOnce(logger());
    // The folder must exist before the lock is taken, because opening the lock file does not
    // create its parent.
    createPrivateDirectory(modelsDirectory);
    const std::string folderName = RepoInfo::folderName(repo);
    // The lock file lies beside the family's folder, not in it, so a purge leaves it in place. It
    // is held until return, across both attempts. Calling loadModels for the same family from
    // within, such as from the progress handler, would wait forever.
    const CacheLock lock(modelsDirectory / ("." + folderName + ".lock"));
    // Rethrows what must not cost a purge; otherwise empties the folder for the second attempt.
    auto recover = [&](const std::exception_ptr& error) {
        const std::string description = DownloadError::describe(error);
        // Offline, a purge would throw away files that cannot be fetched back, so the cache is
        // kept and the first error goes to the caller.
        if (offlineMode()) {
            logger().warning("Offline mode: load failed and re-download blocked. " + description);
            std::rethrow_exception(error);
        }
        if (RetryPolicy::isCancellation(error)) {
            logger().info("Load cancelled; preserving model cache. " + description);
            std::rethrow_exception(error);
        }
        logger().warning("First load failed: " + description);
        logger().info("Deleting cache and re-downloading…");
        ModelCache::purgeCorruptedCache(modelsDirectory / folderName);
    };
    try {
        return loadModelsOnce(repo, modelNames, modelsDirectory, configuration, variant, progressHandler,
                              network, pinned);
    } catch (const DownloadError& e) {
        // Rethrown before recover, so neither a purge nor a second attempt follows.
        if (e.kind == DownloadError::Kind::checksumMismatch) throw;
        recover(std::current_exception());
    } catch (...) {
        recover(std::current_exception());
    }
    // Reached only when recover returned, after the purge step. It stands outside the try, so its
    // error goes straight to the caller.
    return loadModelsOnce(repo, modelNames, modelsDirectory, configuration, variant, progressHandler, network,
                          pinned);
}

}  // namespace mirelkast::ModelHub
