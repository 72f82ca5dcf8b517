/*
 * Turns one window of audio and a set of speaker masks into one embedding per mask. Filter-bank
 * features are computed once for the window; for each mask the marked feature rows are packed into
 * an aligned buffer and run through the model as a batch of one. Masks with too little activity
 * skip the model and receive a zero vector. The result thus has the same length and order as the
 * masks.
 */
#include "Diarizer/Extraction/EmbeddingExtractor.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "Diarizer/Core/DiarizerError.hpp"
#include "Diarizer/Extraction/FilterBank.hpp"

namespace mirelkast {

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<MLModel> model)
    : embeddingModel(std::move(model)), logger("EmbeddingExtractor") {
    logger.info("EmbeddingExtractor ready with ANE memory optimizer");
}

std::vector<float> EmbeddingExtractor::extractEmbeddingOptimized(const MLMultiArray& output,
                                                                 int64_t speakerIndex) const {
    const int64_t offset = static_cast<int64_t>(embeddingSize) * speakerIndex;
    try {
        const MLMultiArray view =
            memoryOptimizer.createZeroCopyView(output, {static_cast<int64_t>(embeddingSize)}, offset);
        // Copies the values out, because the view borrows memory that belongs to the model output.
        return std::vector<float>(view.floats(), view.floats() + embeddingSize);
    } catch (const DiarizerError&) {
        // A model output too short for the row is refused instead of read past its end.
        throw DiarizerError::processingFailed("Embedding output holds fewer values than its shape promises");
    }
}

// Returns the indices of feature frames whose mask frame is above zero. Mask frames past
// validFrames are never consulted, and an empty result tells the caller there is nothing to embed.
std::vector<int64_t> EmbeddingExtractor::markedFrames(const std::vector<float>& mask, int64_t validFrames,
                                                      int64_t featureFrames) {
    std::vector<int64_t> marked;
    const int64_t covered = std::min<int64_t>(validFrames, static_cast<int64_t>(mask.size()));
    if (covered < 1) return marked;
    for (int64_t j = 0; j < featureFrames; ++j) {
        // Nearest-neighbour stretch of the mask over the feature frames.
        const int64_t i = std::min(covered - 1, j * covered / featureFrames);
        // With 4 covered mask frames and 10 feature frames, feature frame 5 reads mask frame 5 * 4
        // / 10 = 2 and frame 9 reads mask frame 3.
        if (mask[static_cast<size_t>(i)] > 0.0f) marked.push_back(j);
    }
    return marked;
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(
    const float* audio, size_t audioCount, const std::vector<std::vector<float>>& masks,
    float minActivityThreshold) {
    std::vector<std::vector<float>> embeddings;
    if (masks.empty()) return embeddings;
    const int64_t frames = static_cast<int64_t>(masks.front().size());
    // Audio beyond one window is ignored; shorter audio is used as it is.
    const size_t covered = std::min<size_t>(audioCount, static_cast<size_t>(windowSamples));
    const std::vector<float> features = FilterBank::compute(audio, covered);
    const int64_t featureFrames = FilterBank::frameCount(covered);
    // Scales the mask length to the share of the window that holds audio, rounded to nearest. With
    // 100 mask frames and half a window of audio, 50 are valid, so activity over the missing half
    // selects no features.
    const int64_t validFrames = std::min<int64_t>(
        frames, (frames * static_cast<int64_t>(covered) + windowSamples / 2) / windowSamples);
    const std::string& inputName = embeddingModel->inputs().front().name;
    const std::string& outputName = embeddingModel->outputs().front().name;

    for (const auto& mask : masks) {
        const float sum = std::accumulate(mask.begin(), mask.end(), 0.0f);
        // The threshold is compared with the sum over the whole mask, including frames past the
        // audio. A mask that passes can still end up with no marked frames, which the next test
        // catches.
        const auto marked = sum < minActivityThreshold ? std::vector<int64_t>{}
                                                       : markedFrames(mask, validFrames, featureFrames);
        if (marked.empty()) {
            // The zero vector keeps result i paired with mask i. Its length is 0, so
            // AudioValidation::validateEmbedding rejects it.
            embeddings.emplace_back(embeddingSize, 0.0f);
            continue;
        }
        const auto count = static_cast<int64_t>(marked.size());
        MLMultiArray feats = memoryOptimizer.createAlignedArray({1, count, FilterBank::melBins},
                                                                MLMultiArrayDataType::float32);
        // Rows in the buffer are padded to a multiple of 16 values while the features are packed
        // tightly, so each row is copied separately. One large copy would shift the rows whenever
        // melBins is not such a multiple.
        const int64_t rowStride = feats.strides()[1];
        for (int64_t r = 0; r < count; ++r) {
            std::memcpy(feats.floats() + r * rowStride, features.data() + marked[r] * FilterBank::melBins,
                        FilterBank::melBins * sizeof(float));
        }
        const ZeroCopyDiarizerFeatureProvider inputs({{inputName, feats}});
        const auto result = embeddingModel->prediction(inputs);
        const MLMultiArray* output = result->featureValue(outputName);
        if (output == nullptr) {
            embeddings.emplace_back(embeddingSize, 0.0f);
        } else {
            // The batch holds a single entry, so its embedding is row 0 whatever the mask's
            // position.
            embeddings.push_back(extractEmbeddingOptimized(*output, 0));
        }
    }
    return embeddings;
}

}  // namespace mirelkast
