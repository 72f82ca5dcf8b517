#pragma once
// One 256-value speaker embedding per frame mask of one window of audio.
#include <memory>
#include <vector>

#include "Diarizer/Extraction/ANEMemoryOptimizer.hpp"
#include "Shared/AppLogger.hpp"
#include "Shared/MLModel.hpp"

namespace mirelkast {

class EmbeddingExtractor {
public:
    static constexpr int64_t windowSamples = 160000;
    static constexpr size_t embeddingSize = 256;

    explicit EmbeddingExtractor(std::shared_ptr<MLModel> embeddingModel);

    // One embedding per mask, in mask order; 256 zeros for a mask whose sum is below the threshold.
    std::vector<std::vector<float>> getEmbeddings(const float* audio, size_t audioCount,
                                                  const std::vector<std::vector<float>>& masks,
                                                  float minActivityThreshold);

    static void fillWaveformBuffer(const float* audio, size_t audioCount, MLMultiArray& buffer);
    std::vector<float> extractEmbeddingOptimized(const MLMultiArray& output, int64_t speakerIndex) const;

private:
    std::shared_ptr<MLModel> embeddingModel;
    AppLogger logger;
    ANEMemoryOptimizer memoryOptimizer;
};

}  // namespace mirelkast
