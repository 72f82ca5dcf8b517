#include "Shared/ModelHub.hpp"

#include <chrono>
#include <cstdio>

#include "Shared/AppLogger.hpp"
#include "Shared/ModelCache.hpp"

namespace mirelkast::ModelHub {

namespace fs = std::filesystem;

using ModelCache::logger;

ModelMap loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                        const fs::path& modelsDirectory, const MLModelConfiguration& configuration,
                        const std::optional<std::string>& variant) {
    SystemInfo::logOnce(logger());
    fs::create_directories(modelsDirectory);
    const fs::path folder = modelsDirectory / RepoInfo::folderName(repo);

    std::set<std::string> wanted = ModelNames::getRequiredModelNames(repo, variant);
    wanted.insert(modelNames.begin(), modelNames.end());
    const auto missing = ModelCache::missingModels(folder, wanted);
    if (missing.empty()) {
        logger().info("Found " + RepoInfo::folderName(repo) + " locally, no download needed");
    } else {
        logger().info("Models not found in cache at " + folder.string());
        throw DownloadError(DownloadError::Kind::modelNotFound, missing.front());
    }

    MLModelConfiguration config = configuration;
    config.allowLowPrecisionAccumulationOnGPU = true;
    ModelMap models;
    for (const auto& name : modelNames) {
        const fs::path path = folder / name;
        ModelCache::validateCompiledModelLayout(path, name);
        const auto started = std::chrono::steady_clock::now();
        auto model = MLModel::load(path.string(), config);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        models[name] = std::move(model);
        char msText[32];
        std::snprintf(msText, sizeof msText, "%.2f", ms);
        logger().info("Compiled model " + name + " in " + msText + " ms :: " + SystemInfo::summary());
    }
    return models;
}

ModelMap loadModels(Repo repo, const std::vector<std::string>& modelNames, const fs::path& modelsDirectory,
                    const MLModelConfiguration& configuration, const std::optional<std::string>& variant) {
    SystemInfo::logOnce(logger());
    try {
        return loadModelsOnce(repo, modelNames, modelsDirectory, configuration, variant);
    } catch (const std::exception& e) {
        logger().warning(std::string("First load failed: ") + e.what());
        logger().info("Deleting cache and re-downloading…");
        ModelCache::purgeCorruptedCache(modelsDirectory / RepoInfo::folderName(repo));
    }
    return loadModelsOnce(repo, modelNames, modelsDirectory, configuration, variant);
}

}  // namespace mirelkast::ModelHub
