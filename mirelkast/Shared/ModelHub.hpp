#pragma once
// Makes the model files of one catalogue family available on disk and loads them: the local cache
// first, then a download of each missing file from its pinned repository revision (kept only when its
// size and SHA-256 are the pinned ones), then the load, with each graph's form checked. A failed first
// attempt purges the family's folder and tries once more; a file that hashes otherwise than pinned
// fails at once, since fetching it again would bring the same bytes.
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

using PinnedFiles = std::optional<std::vector<PinnedFile>>;

// One attempt, then, after a failure other than a cancellation, the offline refusal or a checksum
// mismatch, one purge of the family's folder and a second attempt whose error is final. `network`
// (tests) replaces the shared session's configuration for the downloads; `files` (tests) replaces the
// catalogue's pinned files.
ModelMap loadModels(Repo repo, const std::vector<std::string>& modelNames,
                    const std::filesystem::path& modelsDirectory, const MLModelConfiguration& configuration,
                    const std::optional<std::string>& variant, const ProgressHandler& progressHandler = {},
                    const std::optional<URLSessionConfiguration>& network = std::nullopt,
                    const PinnedFiles& files = std::nullopt);

// One attempt without recovery.
ModelMap loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                        const std::filesystem::path& modelsDirectory,
                        const MLModelConfiguration& configuration, const std::optional<std::string>& variant,
                        const ProgressHandler& progressHandler = {},
                        const std::optional<URLSessionConfiguration>& network = std::nullopt,
                        const PinnedFiles& files = std::nullopt);

// Fetches the family's required files plus `additionalModelNames` into its folder.
void download(Repo repo, const std::filesystem::path& modelsDirectory,
              const std::optional<std::string>& variant,
              const std::set<std::string>& additionalModelNames = {},
              const ProgressHandler& progressHandler = {},
              const std::optional<URLSessionConfiguration>& network = std::nullopt,
              const PinnedFiles& files = std::nullopt);

std::pair<std::string, HTTPURLResponse> fetchWithAuth(const std::string& url);
const URLSession& session();
bool offlineMode();
void setOfflineMode(bool offline);

}  // namespace mirelkast::ModelHub
