#pragma once
// The diarizer's two loaded models, from the local model cache or fetched into it.
#include <filesystem>
#include <memory>
#include <optional>

#include "ModelNames.hpp"
#include "Shared/Download/DownloadTypes.hpp"
#include "Shared/MLModel.hpp"
#include "Shared/ModelHub.hpp"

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
    // The runtime sizes its pools to the whole machine; allowed fewer processors (a taskset, a
    // container's share), the helper runs one thread per processor it may use, so that its pools do
    // not outnumber them beside the recogniser's.
    static MLModelConfiguration defaultConfiguration();
    // The threads inside one operator for `usable` of the machine's `machine` processors; 0: the
    // runtime's own choice.
    static int threadsFor(unsigned usable, unsigned machine);

    // Finds both files in the diarizer folder (default: the cache's) or fetches them, and loads them,
    // with one purge and retry after a failed first attempt. `files` (tests) replaces the pinned files.
    static DiarizerModels download(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                   const std::optional<MLModelConfiguration>& configuration = std::nullopt,
                                   const ProgressHandler& progressHandler = {},
                                   const ModelHub::PinnedFiles& files = std::nullopt);
    static DiarizerModels downloadIfNeeded(
        const std::optional<std::filesystem::path>& directory = std::nullopt,
        const std::optional<MLModelConfiguration>& configuration = std::nullopt,
        const ProgressHandler& progressHandler = {}) {
        return download(directory, configuration, progressHandler);
    }
    // `download` with the directory, or the default one.
    static DiarizerModels load(const std::optional<std::filesystem::path>& directory,
                               const std::optional<MLModelConfiguration>& configuration,
                               const ProgressHandler& progressHandler) {
        return download(directory.value_or(defaultModelsDirectory()), configuration, progressHandler);
    }
    // Loads two model files from given locations, their forms checked; nothing is fetched or purged.
    static DiarizerModels load(const std::filesystem::path& segmentation,
                               const std::filesystem::path& embedding,
                               const std::optional<MLModelConfiguration>& configuration = std::nullopt);
};

}  // namespace mirelkast
