#pragma once
// Makes the compiled models of one repository available on disk and loads them: the local cache
// first, then the repository listing and a file-by-file download of what is missing, then a check of
// every bundle and the load. A failed first attempt purges the repository folder and tries once more.
//
// Two helper processes may start together on an empty cache (one per audio source): loadModels runs
// both attempts and the purge under an exclusive lock on "<models directory>/.<folder>.lock", so the
// second finds the first one's files instead of writing them again.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ModelNames.hpp"
#include "Shared/AppLogger.hpp"
#include "Shared/Download/DownloadTypes.hpp"
#include "Shared/Download/URLSession.hpp"
#include "Shared/MLModel.hpp"

namespace mirelkast::ModelHub {

using ModelMap = std::map<std::string, std::shared_ptr<MLModel>>;

const AppLogger& logger();

// One attempt, then, after a failure other than a cancellation or the offline refusal, one purge of
// the repository folder and a second attempt whose error is final. A bundle that holds no model.onnx
// fails at once when the folder's download finished (it leaves ".download-complete" there): fetching
// the same files again would not help. `network` (tests) replaces the shared
// session's configuration for the downloads.
ModelMap loadModels(Repo repo, const std::vector<std::string>& modelNames,
                    const std::filesystem::path& modelsDirectory, const MLModelConfiguration& configuration,
                    const std::optional<std::string>& variant, const ProgressHandler& progressHandler = {},
                    const std::optional<URLSessionConfiguration>& network = std::nullopt);

// One attempt without recovery.
ModelMap loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                        const std::filesystem::path& modelsDirectory,
                        const MLModelConfiguration& configuration, const std::optional<std::string>& variant,
                        const ProgressHandler& progressHandler = {},
                        const std::optional<URLSessionConfiguration>& network = std::nullopt);

// Fetches the repository's required models plus `additionalModelNames` into its folder.
void download(Repo repo, const std::filesystem::path& modelsDirectory,
              const std::optional<std::string>& variant,
              const std::set<std::string>& additionalModelNames = {},
              const ProgressHandler& progressHandler = {},
              const std::optional<URLSessionConfiguration>& network = std::nullopt);

std::pair<std::string, HTTPURLResponse> fetchWithAuth(const std::string& url);
const URLSession& session();
bool offlineMode();
void setOfflineMode(bool offline);

// A listed path that may become a file path: relative, without empty, "." or ".." components, without
// backslashes or NUL bytes.
bool isSafeRepositoryPath(const std::string& path);

}  // namespace mirelkast::ModelHub
