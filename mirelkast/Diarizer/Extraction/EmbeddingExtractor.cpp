#include "Diarizer/Extraction/EmbeddingExtractor.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "Diarizer/Core/DiarizerError.hpp"

namespace mirelkast {

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<MLModel> model)
    : embeddingModel(std::move(model)), logger("EmbeddingExtractor") {
    logger.info("EmbeddingExtractor ready with ANE memory optimizer");
}

void EmbeddingExtractor::fillWaveformBuffer(const float* audio, size_t audioCount, MLMultiArray& buffer) {
    float* data = buffer.floats();
    size_t n = std::min<size_t>(audioCount, static_cast<size_t>(buffer.count()));
    std::copy_n(audio, n, data);
    if (n < 1) return;
    // A short window is repeated until row 0 is full.
    while (n < static_cast<size_t>(windowSamples)) {
        const size_t piece = std::min(static_cast<size_t>(windowSamples) - n, n);
        std::memmove(data + n, data, piece * sizeof(float));
        n += piece;
    }
}

std::vector<float> EmbeddingExtractor::extractEmbeddingOptimized(const MLMultiArray& output,
                                                                 int64_t speakerIndex) const {
    const int64_t offset = static_cast<int64_t>(embeddingSize) * speakerIndex;
    try {
        const MLMultiArray view =
            memoryOptimizer.createZeroCopyView(output, {static_cast<int64_t>(embeddingSize)}, offset);
        return std::vector<float>(view.floats(), view.floats() + embeddingSize);
    } catch (const DiarizerError&) {
        // A model output too short for the row is refused instead of read past its end.
        throw DiarizerError::processingFailed("Embedding output holds fewer values than its shape promises");
    }
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(
    const float* audio, size_t audioCount, const std::vector<std::vector<float>>& masks,
    float minActivityThreshold) {
    std::vector<std::vector<float>> embeddings;
    if (masks.empty()) return embeddings;
    const int64_t frames = static_cast<int64_t>(masks.front().size());
    MLMultiArray waveform =
        memoryOptimizer.createAlignedArray({3, windowSamples}, MLMultiArrayDataType::float32);
    MLMultiArray maskArray = memoryOptimizer.createAlignedArray({3, frames}, MLMultiArrayDataType::float32);
    fillWaveformBuffer(audio, audioCount, waveform);

    const int64_t validFrames =
        std::min<int64_t>(frames, (frames * static_cast<int64_t>(audioCount) + 80000) / 160000);
    const int64_t rowStride = maskArray.strides().empty() ? 0 : maskArray.strides()[0];

    for (const auto& mask : masks) {
        const float sum = std::accumulate(mask.begin(), mask.end(), 0.0f);
        if (sum < minActivityThreshold) {
            embeddings.emplace_back(embeddingSize, 0.0f);
            continue;
        }
        float* row = maskArray.floats();
        std::fill_n(row, 3 * rowStride, 0.0f);
        const int64_t copy = std::min<int64_t>(validFrames, static_cast<int64_t>(mask.size()));
        std::copy_n(mask.data(), copy, row);
        if (copy > 0 && copy < frames) {
            int64_t filled = copy;
            while (filled < frames) {
                const int64_t piece = std::min(frames - filled, filled);
                std::memmove(row + filled, row, static_cast<size_t>(piece) * sizeof(float));
                filled += piece;
            }
        }
        const ZeroCopyDiarizerFeatureProvider inputs({{"waveform", waveform}, {"mask", maskArray}});
        const auto result = embeddingModel->prediction(inputs);
        const MLMultiArray* output = result->featureValue("embedding");
        if (output == nullptr) {
            embeddings.emplace_back(embeddingSize, 0.0f);
        } else {
            embeddings.push_back(extractEmbeddingOptimized(*output, 0));
        }
    }
    return embeddings;
}

}  // namespace mirelkast
