#pragma once
// Makes the compiled models of one repository available from the local cache and loads them.
// This build carries no downloader: models missing from the cache end the attempt with
// DownloadError::modelNotFound.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ModelNames.hpp"
#include "Shared/MLModel.hpp"

namespace mirelkast::ModelHub {

using ModelMap = std::map<std::string, std::shared_ptr<MLModel>>;

// One attempt, then, after any failure, one purge of the repository folder and a second attempt whose
// error is final.
ModelMap loadModels(Repo repo, const std::vector<std::string>& modelNames,
                    const std::filesystem::path& modelsDirectory, const MLModelConfiguration& configuration,
                    const std::optional<std::string>& variant);

// One attempt without recovery.
ModelMap loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                        const std::filesystem::path& modelsDirectory,
                        const MLModelConfiguration& configuration, const std::optional<std::string>& variant);

}  // namespace mirelkast::ModelHub
