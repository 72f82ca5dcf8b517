#pragma once
// One 256-value speaker embedding per frame mask of one window of audio. The window's filter-bank
// frames are computed once; for each mask the embedding model is fed the frames that the mask marks,
// each filter-bank frame taking the mask value of the segmentation frame it falls on.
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

    // One embedding per mask, in mask order; 256 zeros for a mask whose sum is below the threshold
    // or that marks no filter-bank frame. A mask's frames span a window of `windowSamples`; audio
    // shorter than that covers only the mask frames its length reaches.
    std::vector<std::vector<float>> getEmbeddings(const float* audio, size_t audioCount,
                                                  const std::vector<std::vector<float>>& masks,
                                                  float minActivityThreshold);

    // The filter-bank frames (row indices) that a mask marks, for `featureFrames` frames of audio
    // covering the first `validFrames` mask frames.
    static std::vector<int64_t> markedFrames(const std::vector<float>& mask, int64_t validFrames,
                                             int64_t featureFrames);

    std::vector<float> extractEmbeddingOptimized(const MLMultiArray& output, int64_t speakerIndex) const;

private:
    std::shared_ptr<MLModel> embeddingModel;
    AppLogger logger;
    ANEMemoryOptimizer memoryOptimizer;
};

}  // namespace mirelkast
