/*
 * Runs the segmentation model on one fixed-length window and turns its class scores into on/off
 * tracks for three speakers. getSegments() pads or cuts the audio and runs the model,
 * processSegmentsOptimized() checks the output shape and splits it into frames, and
 * powersetConversionOptimized() picks the best class of each frame and marks its speakers. If the
 * scratch array cannot be created, powersetConversionFallback() decodes with plain vectors
 * instead. Callers can then attach frame times with createSlidingWindowFeature().
 */
#include "Diarizer/Segmentation/SegmentationProcessor.hpp"

#include <algorithm>

#include "Diarizer/Core/DiarizerError.hpp"

namespace mirelkast {

namespace {

constexpr size_t classCount = 7;
// Active local speakers of each powerset class.
const std::vector<std::vector<int>> POWERSET = {{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}};

// The best class index goes straight into POWERSET, so a wider row could read past its end.
// Shorter rows, even empty ones, are accepted.
void checkClasses(const BinarizedSegments& scores) {
    for (const auto& batch : scores) {
        for (const auto& frame : batch) {
            if (frame.size() > classCount) {
                throw DiarizerError::processingFailed("Segmentation output has more than 7 classes");
            }
        }
    }
}

}  // namespace

SegmentationProcessor::SegmentationProcessor() : logger("Segmentation") {}

BinarizedSegments SegmentationProcessor::getSegments(const float* audioChunk, size_t count,
                                                     const MLModel& segmentationModel, int64_t chunkSize) {
    MLMultiArray audio = memoryOptimizer.createAlignedArray({1, 1, chunkSize}, MLMultiArrayDataType::float32);
    // The model input has exactly chunkSize samples: longer audio is cut, shorter audio is
    // followed by silence.
    const size_t n = std::min<size_t>(count, static_cast<size_t>(chunkSize));
    std::copy_n(audioChunk, n, audio.floats());
    std::fill(audio.floats() + n, audio.floats() + chunkSize, 0.0f);

    // The graph's own names: one input of samples, one output of per-frame class log-probabilities.
    const ZeroCopyDiarizerFeatureProvider inputs({{segmentationModel.inputs().front().name, audio}});
    const auto output = segmentationModel.prediction(inputs);
    const MLMultiArray* segments = output->featureValue(segmentationModel.outputs().front().name);
    if (segments == nullptr) {
        throw DiarizerError::processingFailed("Missing segments output from segmentation model");
    }
    return processSegmentsOptimized(*segments);
}

BinarizedSegments SegmentationProcessor::processSegmentsOptimized(const MLMultiArray& output) const {
    const auto& shape = output.shape();
    // Outside the model contract: refuse rather than index past the data.
    if (shape.size() != 3 || shape[0] < 1 || shape[1] < 1 || shape[2] < 1) {
        throw DiarizerError::processingFailed("Segmentation output must have shape [1, frames, classes]");
    }
    const int64_t frames = shape[1];
    const int64_t classes = shape[2];
    if (classes > static_cast<int64_t>(classCount)) {
        throw DiarizerError::processingFailed("Segmentation output has more than 7 classes");
    }
    BinarizedSegments scores(1, std::vector<std::vector<float>>(static_cast<size_t>(frames)));
    const float* data = output.floats();
    for (int64_t i = 0; i < frames; ++i) {
        // Only the first batch is read, and its rows are taken as packed without padding: with 7
        // classes, frame 2 starts at value 14.
        scores[0][static_cast<size_t>(i)].assign(data + classes * i, data + classes * (i + 1));
    }
    return powersetConversionOptimized(scores);
}

BinarizedSegments SegmentationProcessor::powersetConversionOptimized(const BinarizedSegments& scores) const {
    checkClasses(scores);
    const int64_t batches = static_cast<int64_t>(scores.size());
    // The first batch sets the frame count for the whole result; a longer batch is cut to it and a
    // shorter one ends in silent frames.
    const int64_t frames = batches == 0 ? 0 : static_cast<int64_t>(scores[0].size());
    MLMultiArray scratch;
    try {
        scratch = memoryOptimizer.createAlignedArray({std::max<int64_t>(batches, 1), frames, 3},
                                                     MLMultiArrayDataType::float32);
    } catch (const DiarizerError&) {
        // Failing to get the scratch array costs no result, since the fallback needs none. Too
        // many classes still throws, because that check runs before the try block.
        return powersetConversionFallback(scores);
    }
    float* out = scratch.floats();
    // The scratch rows are padded to 16 elements; index through its strides.
    const int64_t frameStride = scratch.strides()[1];
    const int64_t batchStride = scratch.strides()[0];
    for (int64_t b = 0; b < batches; ++b) {
        for (int64_t f = 0; f < frames && f < static_cast<int64_t>(scores[b].size()); ++f) {
            const auto& row = scores[b][f];
            if (row.empty()) continue;
            const auto best = std::max_element(row.begin(), row.end()) - row.begin();  // lowest index on ties
            for (int speaker : POWERSET[static_cast<size_t>(best)]) {
                // Only ones are written here, so silent speakers depend on the array arriving
                // zeroed. Class 5, for example, marks speakers 0 and 2 and gives {1, 0, 1}.
                out[b * batchStride + f * frameStride + speaker] = 1.0f;
            }
        }
    }
    BinarizedSegments result(static_cast<size_t>(batches));
    for (int64_t b = 0; b < batches; ++b) {
        result[b].resize(static_cast<size_t>(frames));
        for (int64_t f = 0; f < frames; ++f) {
            const float* p = out + b * batchStride + f * frameStride;
            result[b][f] = {p[0], p[1], p[2]};
        }
    }
    return result;
}

// Picks classes as the optimized path does, but each batch keeps its own frame count instead of
// taking that of the first.
BinarizedSegments SegmentationProcessor::powersetConversionFallback(const BinarizedSegments& scores) {
    checkClasses(scores);
    BinarizedSegments result;
    for (const auto& batch : scores) {
        auto& outBatch = result.emplace_back();
        for (const auto& row : batch) {
            std::vector<float> speakers(3, 0.0f);
            if (!row.empty()) {
                size_t best = 0;
                for (size_t i = 1; i < row.size(); ++i) {
                    // The strict comparison keeps the lowest index on ties, in step with
                    // std::max_element in the other path.
                    if (row[i] > row[best]) best = i;
                }
                for (int speaker : POWERSET[best]) speakers[static_cast<size_t>(speaker)] = 1.0f;
            }
            outBatch.push_back(std::move(speakers));
        }
    }
    return result;
}

// Frame times start at chunkOffset: frame 100 begins 1.6875 s after it and ends at 1.749375 s.
// Frames last longer than their step, so neighbours overlap.
SlidingWindowFeature SegmentationProcessor::createSlidingWindowFeature(BinarizedSegments binarized,
                                                                       double chunkOffset) {
    return {std::move(binarized), SlidingWindow{chunkOffset, frameDuration, frameStep}};
}

}  // namespace mirelkast
