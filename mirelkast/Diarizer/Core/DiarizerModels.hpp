#pragma once
// The diarizer's two loaded models, found in the local model cache.
#include <filesystem>
#include <memory>
#include <optional>

#include "ModelNames.hpp"
#include "Shared/MLModel.hpp"

namespace mirelkast {

struct DiarizerModels {
    std::shared_ptr<MLModel> segmentationModel;
    std::shared_ptr<MLModel> embeddingModel;
    double compilationDuration = 0;

    static const std::set<std::string>& requiredModelNames() {
        return ModelNames::Diarizer::requiredModels();
    }
    static std::filesystem::path defaultModelsDirectory();
    // Compute units `all`, or `cpuAndNeuralEngine` when the environment holds "CI" (any value).
    static MLModelConfiguration defaultConfiguration();

    // Finds and loads both bundles of the diarizer folder (default: the cache's), with one purge and
    // retry after a failed first attempt.
    static DiarizerModels download(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                   const std::optional<MLModelConfiguration>& configuration = std::nullopt);
    static DiarizerModels downloadIfNeeded(
        const std::optional<std::filesystem::path>& directory = std::nullopt,
        const std::optional<MLModelConfiguration>& configuration = std::nullopt) {
        return download(directory, configuration);
    }
    // Loads two bundles from given locations; nothing is fetched or purged.
    static DiarizerModels load(const std::filesystem::path& segmentation,
                               const std::filesystem::path& embedding,
                               const std::optional<MLModelConfiguration>& configuration = std::nullopt);
};

}  // namespace mirelkast
