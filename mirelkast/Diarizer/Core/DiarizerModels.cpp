/*
 * Obtains the segmentation and embedding models and times how long that took. One path goes
 * through the model hub, which looks them up by name and can fetch them; the other opens two given
 * files and checks their forms against the pinned list. Both fall back to the same default
 * configuration, whose thread count follows the processors this process may run on. Either path
 * returns a complete pair or throws.
 */
#include "Diarizer/Core/DiarizerModels.hpp"

#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "Diarizer/Core/DiarizerError.hpp"
#include "Shared/AppLogger.hpp"
#include "Shared/ModelHub.hpp"

namespace mirelkast {

namespace {
const AppLogger& logger() {
    static const AppLogger instance("DiarizerModels");
    return instance;
}
// The steady clock never jumps with wall-clock changes, so a duration cannot come out negative.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

std::filesystem::path DiarizerModels::defaultModelsDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory(Repo::diarizer);
}

// With 4 of 16 processors usable this gives 4; with 16 of 16 it gives 0. A count of 0 on either
// side means unknown and also gives 0: usable is tested first, and any usable count is at least a
// machine count of 0.
int DiarizerModels::threadsFor(unsigned usable, unsigned machine) {
    return usable == 0 || usable >= machine ? 0 : static_cast<int>(usable);
}

MLModelConfiguration DiarizerModels::defaultConfiguration() {
    MLModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // A failed affinity query becomes 0, which threadsFor turns into the runtime's own choice.
    // That covers kernels whose processor mask is larger than the fixed cpu_set_t.
    const unsigned usable =
        sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? static_cast<unsigned>(CPU_COUNT(&allowed)) : 0;
    configuration.intraOpThreads = threadsFor(usable, std::thread::hardware_concurrency());
    configuration.computeUnits =
        std::getenv("CI") != nullptr ? MLComputeUnits::cpuAndNeuralEngine : MLComputeUnits::all;
    return configuration;
}

DiarizerModels DiarizerModels::download(const std::optional<std::filesystem::path>& directory,
                                        const std::optional<MLModelConfiguration>& configuration,
                                        const ProgressHandler& progressHandler,
                                        const ModelHub::PinnedFiles& files) {
    logger().info("Checking for diarizer models...");
    const auto started = std::chrono::steady_clock::now();
    const std::filesystem::path folder = directory.value_or(defaultModelsDirectory());
    const MLModelConfiguration config = configuration.value_or(defaultConfiguration());
    const auto& required = requiredModelNames();
    const std::vector<std::string> names(required.begin(), required.end());
    // The hub receives the parent of the diarizer folder along with the repo, so for /m/x it is
    // given /m.
    auto models = ModelHub::loadModels(Repo::diarizer, names, folder.parent_path(), config, std::nullopt,
                                       progressHandler, std::nullopt, files);
    const auto segmentation = models.find(ModelNames::Diarizer::segmentationFile);
    const auto embedding = models.find(ModelNames::Diarizer::embeddingFile);
    // Both iterators are dereferenced below, so a map lacking either model has to end here.
    if (segmentation == models.end() || embedding == models.end()) {
        throw DiarizerError::make(DiarizerError::Kind::modelDownloadFailed);
    }
    // The clock started before the hub call, so this duration includes any download as well as the
    // loading.
    return DiarizerModels{segmentation->second, embedding->second, secondsSince(started)};
}

DiarizerModels DiarizerModels::load(const std::filesystem::path& segmentation,
                                    const std::filesystem::path& embedding,
                                    const std::optional<MLModelConfiguration>& configuration) {
    logger().info("Loading predownloaded models");
    const MLModelConfiguration config = configuration.value_or(defaultConfiguration());
    const auto started = std::chrono::steady_clock::now();
    auto segmentationModel = MLModel::load(segmentation.string(), config);
    auto embeddingModel = MLModel::load(embedding.string(), config);
    // Each pinned file is checked against one of the two models: the segmentation name picks the
    // segmentation model, and every other name falls to the embedding model. A further pinned file
    // would therefore be checked against the embedding model unless this choice is extended.
    for (const auto& pin : RepoInfo::files(Repo::diarizer)) {
        const bool isSegmentation = pin.name == ModelNames::Diarizer::segmentationFile;
        (isSegmentation ? segmentationModel : embeddingModel)->checkForm(pin.form, pin.name);
    }
    return DiarizerModels{std::move(segmentationModel), std::move(embeddingModel), secondsSince(started)};
}

}  // namespace mirelkast
