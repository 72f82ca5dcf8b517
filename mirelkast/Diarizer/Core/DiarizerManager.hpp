/*
 * Declares the object that holds a diarization run together: the configuration, the loaded models,
 * the segmentation and embedding stages, and the speaker table. Models are handed over through
 * initialize, and the object reports itself available exactly while it holds them. The chunk
 * method returns segments together with its stage timings. The activity and segment helpers take
 * the binarized segmentation as their common input. The speaker table is a public member, so
 * callers can read or change it directly between calls.
 */
#pragma once
// The streaming diarization engine: per chunk, segmentation into local speakers, one embedding per
// local speaker, matching against the run's speaker table, and timed segments on the stream's clock.
#include <functional>
#include <optional>

#include "Diarizer/Clustering/SpeakerManager.hpp"
#include "Diarizer/Core/DiarizerModels.hpp"
#include "Diarizer/Core/DiarizerTypes.hpp"
#include "Diarizer/Extraction/AudioValidation.hpp"
#include "Diarizer/Extraction/EmbeddingExtractor.hpp"
#include "Diarizer/Segmentation/SegmentationProcessor.hpp"

namespace mirelkast {

class DiarizerManager {
public:
    struct ChunkTimings {
        double segmentationTime = 0;
        double embeddingTime = 0;
        double clusteringTime = 0;
    };
    using ProgressHandler = std::function<void(double)>;

    explicit DiarizerManager(DiarizerConfig config = DiarizerConfig::defaultConfig());

    // Depends only on the models member; the embedding extractor is a separate optional that this
    // does not look at.
    bool isAvailable() const { return models.has_value(); }
    void initialize(DiarizerModels models);
    void cleanup();

    DiarizationResult performCompleteDiarization(const float* samples, size_t count, int64_t sampleRate,
                                                 double atTime = 0,
                                                 const ProgressHandler& progressHandler = nullptr);

    // The models come in as an argument instead of being read from the member. chunkBuffer is a
    // non-const reference: the caller owns the storage and can pass the same vector for chunk
    // after chunk.
    std::pair<std::vector<TimedSpeakerSegment>, ChunkTimings> processChunkWithSpeakerTracking(
        const float* chunk, size_t chunkCount, double chunkOffset, const DiarizerModels& models,
        int64_t sampleRate, int64_t chunkSize, std::vector<float>& chunkBuffer);

    // Needs the embeddings, speaker ids and activities worked out beforehand. Being const, it
    // cannot alter the speaker table held here.
    std::vector<TimedSpeakerSegment> createTimedSegments(const BinarizedSegments& binarized,
                                                         const SlidingWindow& window,
                                                         const std::vector<std::vector<float>>& embeddings,
                                                         const std::vector<std::string>& speakerIds,
                                                         const std::vector<float>& activities) const;
    // Static, so the result depends on the binarized segments alone and not on any run state.
    static std::vector<float> calculateSpeakerActivities(const BinarizedSegments& binarized);

    std::vector<float> extractSpeakerEmbedding(const float* samples, size_t count);

    bool validateEmbedding(const std::vector<float>& embedding) const {
        return AudioValidation::validateEmbedding(embedding);
    }
    AudioValidationResult validateAudio(const float* samples, size_t count) const {
        return AudioValidation::validateAudio(samples, count);
    }

    const DiarizerConfig& configuration() const { return config; }
    SpeakerManager speakerManager;

private:
    AppLogger logger;
    DiarizerConfig config;
    std::optional<DiarizerModels> models;
    SegmentationProcessor segmentationProcessor;
    // Optional because an extractor is constructed from a loaded model, which does not exist yet
    // when the manager is built with only a configuration.
    std::optional<EmbeddingExtractor> embeddingExtractor;
    AudioValidation audioValidation;
};

}  // namespace mirelkast
