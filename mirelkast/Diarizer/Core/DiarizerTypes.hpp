/*
 * Plain data passed between the diarization stages and out to the caller: settings, timed
 * segments, per-chunk embeddings, stage timings and the final result. The result bundles the
 * segments with three optional extras, each of which can be absent on its own. Apart from the
 * timings, the types have defaults for their numeric fields and can be filled in step by step.
 */
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mirelkast {

struct DiarizerConfig {
    float clusteringThreshold = 0.7f;
    float minSpeechDuration = 1.0f;
    float minEmbeddingUpdateDuration = 2.0f;
    float minSilenceGap = 0.5f;
    int64_t numClusters = -1;
    float minActiveFramesCount = 10.0f;
    bool debugMode = false;
    float chunkDuration = 10.0f;
    float chunkOverlap = 0.0f;

    // Value-initialises the struct, so the member initialisers above are the single place where
    // defaults are set.
    static DiarizerConfig defaultConfig() { return {}; }
};

struct TimedSpeakerSegment {
    std::string id;  // a fresh random UUID
    std::string speakerId;
    std::vector<float> embedding;  // raw model output, 256 values
    // A float has 24 significant bits: from 65536 seconds on, neighbouring values are 1/128 second
    // apart, coarser than the double times in ChunkEmbedding.
    float startTimeSeconds = 0;
    float endTimeSeconds = 0;
    float qualityScore = 0;
    float durationSeconds() const { return endTimeSeconds - startTimeSeconds; }
};

struct PipelineTimings {
    // There is no default constructor, so all six stage times must be known when the object is
    // made. The two totals are not parameters.
    PipelineTimings(double modelCompilation, double audioLoading, double segmentation,
                    double embeddingExtraction, double speakerClustering, double postProcessing);
    double modelCompilationSeconds;
    double audioLoadingSeconds;
    double segmentationSeconds;
    double embeddingExtractionSeconds;
    double speakerClusteringSeconds;
    double postProcessingSeconds;
    double totalInferenceSeconds;
    double totalProcessingSeconds;

    std::map<std::string, double> stagePercentages() const;
    std::string bottleneckStage() const;
};

struct ChunkEmbedding {
    std::string speakerId;
    int64_t chunkIndex = 0;
    int64_t speakerIndex = 0;
    double startTimeSeconds = 0;
    double endTimeSeconds = 0;
    std::vector<float> embedding256;
    std::vector<double> rho128;
};

struct DiarizationResult {
    std::vector<TimedSpeakerSegment> segments;
    // An absent optional is distinct from a present but empty map, so test it before reading.
    std::optional<std::map<std::string, std::vector<float>>> speakerDatabase;
    std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings;
    std::optional<PipelineTimings> timings;
};

}  // namespace mirelkast
