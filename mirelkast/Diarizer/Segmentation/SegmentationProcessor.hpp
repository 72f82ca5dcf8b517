#pragma once
// Which of up to three local speakers is active in each frame of one window: runs the segmentation
// model and decodes its seven powerset classes into three on/off tracks.
#include <memory>
#include <vector>

#include "Diarizer/Extraction/ANEMemoryOptimizer.hpp"
#include "Shared/AppLogger.hpp"
#include "Shared/MLModel.hpp"

namespace mirelkast {

// [batch][frame][speaker], every value 0.0 or 1.0.
using BinarizedSegments = std::vector<std::vector<std::vector<float>>>;

struct Segment {
    double start = 0;
    double end = 0;
    bool operator==(const Segment& other) const { return start == other.start && end == other.end; }
};

struct SlidingWindow {
    double start = 0;
    double duration = 0;
    double step = 0;
    double time(int64_t frame) const { return start + step * static_cast<double>(frame); }
    Segment segment(int64_t frame) const { return {time(frame), time(frame) + duration}; }
};

struct SlidingWindowFeature {
    BinarizedSegments data;
    SlidingWindow slidingWindow;
};

class SegmentationProcessor {
public:
    static constexpr double frameStep = 0.016875;
    static constexpr double frameDuration = 0.0619375;

    SegmentationProcessor();

    BinarizedSegments getSegments(const float* audioChunk, size_t count, const MLModel& segmentationModel,
                                  int64_t chunkSize);
    BinarizedSegments processSegmentsOptimized(const MLMultiArray& segmentOutput) const;
    BinarizedSegments powersetConversionOptimized(const BinarizedSegments& scores) const;
    static BinarizedSegments powersetConversionFallback(const BinarizedSegments& scores);
    static SlidingWindowFeature createSlidingWindowFeature(BinarizedSegments binarized,
                                                           double chunkOffset = 0);

private:
    AppLogger logger;
    ANEMemoryOptimizer memoryOptimizer;
};

}  // namespace mirelkast
