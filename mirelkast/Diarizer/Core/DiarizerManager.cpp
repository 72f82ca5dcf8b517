/*
 * Turns audio samples into time-stamped segments that each name a speaker.
 * performCompleteDiarization cuts the input into chunks; processChunkWithSpeakerTracking segments
 * each one, extracts an embedding per local speaker slot and has speakerManager map it to a
 * lasting id, and createTimedSegments joins active frames into segments. initialize must come
 * first, or the calls throw notInitialized. speakerManager outlives a call, so the ids and voices
 * of one recording carry over to the next.
 */
#include "Diarizer/Core/DiarizerManager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>

#include "Diarizer/Core/DiarizerError.hpp"

namespace mirelkast {

namespace {

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Passed to the segmentation whatever chunk length the configuration sets.
constexpr int64_t segmentationChunkSize = 160000;
constexpr int64_t segmentationFrames = 589;

}  // namespace

// Inference time covers segmentation, embedding and clustering; processing time adds the other
// three stages. Stages of 1, 0, 2, 3, 1 and 0 s give totals of 6 and 7 s. Both are summed here
// from the parameters, so they do not depend on the order of the members.
PipelineTimings::PipelineTimings(double modelCompilation, double audioLoading, double segmentation,
                                 double embeddingExtraction, double speakerClustering, double postProcessing)
    : modelCompilationSeconds(modelCompilation),
      audioLoadingSeconds(audioLoading),
      segmentationSeconds(segmentation),
      embeddingExtractionSeconds(embeddingExtraction),
      speakerClusteringSeconds(speakerClustering),
      postProcessingSeconds(postProcessing),
      totalInferenceSeconds(segmentation + embeddingExtraction + speakerClustering),
      totalProcessingSeconds(modelCompilation + audioLoading + segmentation + embeddingExtraction +
                             speakerClustering + postProcessing) {}

namespace {
// Shared by the percentages and the bottleneck so that both use the same labels; the order also
// settles ties in bottleneckStage.
std::vector<std::pair<std::string, double>> stages(const PipelineTimings& t) {
    return {{"Model Compilation", t.modelCompilationSeconds},
            {"Audio Loading", t.audioLoadingSeconds},
            {"Segmentation", t.segmentationSeconds},
            {"Embedding Extraction", t.embeddingExtractionSeconds},
            {"Speaker Clustering", t.speakerClusteringSeconds},
            {"Post Processing", t.postProcessingSeconds}};
}
}  // namespace

std::map<std::string, double> PipelineTimings::stagePercentages() const {
    std::map<std::string, double> result;
    // Nothing was timed, so there is no total to divide by.
    if (!(totalProcessingSeconds > 0)) return result;
    for (const auto& [label, seconds] : stages(*this))
        result[label] = 100.0 * seconds / totalProcessingSeconds;
    return result;
}

// The strict comparison keeps the earlier stage on a tie, so timings that are all zero give "Model
// Compilation".
std::string PipelineTimings::bottleneckStage() const {
    const auto all = stages(*this);
    auto best = all.front();
    for (const auto& stage : all) {
        if (stage.second > best.second) best = stage;
    }
    return best.first;
}

// Derives both distance limits from one setting. A clusteringThreshold of 0.7 gives 0.84 for
// matching a speaker and 0.56 for also updating its embedding, so a match at 0.7 adds duration
// alone.
DiarizerManager::DiarizerManager(DiarizerConfig config_)
    : speakerManager(config_.clusteringThreshold * 1.2f, config_.clusteringThreshold * 0.8f,
                     config_.minSpeechDuration, config_.minEmbeddingUpdateDuration),
      logger("Diarizer"),
      config(config_) {}

void DiarizerManager::initialize(DiarizerModels newModels) {
    logger.info("Initializing diarization system");
    // Must precede the move below, which takes the contents of newModels.
    embeddingExtractor.emplace(newModels.embeddingModel);
    logger.info("EmbeddingExtractor initialized with embedding model");
    models = std::move(newModels);
}

// Drops the models, which makes later calls throw until initialize runs again. The known speakers
// stay.
void DiarizerManager::cleanup() {
    models.reset();
    logger.info("Diarization resources cleaned up");
}

// Example: at 16000 Hz, chunks of 10 s with 2 s of overlap give a chunkSize of 160000 and a step
// of 128000. A 20 s input then has chunks starting at 0, 8 and 16 s, the last with 4 s of audio.
// Segments are appended chunk by chunk and sorted within their chunk, so stretches covered twice
// can yield segments from both chunks. Empty input gives no segments and a final progress of 1.
DiarizationResult DiarizerManager::performCompleteDiarization(const float* samples, size_t count,
                                                              int64_t sampleRate, double atTime,
                                                              const ProgressHandler& progressHandler) {
    if (!models) throw DiarizerError::make(DiarizerError::Kind::notInitialized);
    // The durations are rounded to whole seconds before scaling, so 2.5 s counts as 3 and an
    // overlap of 0.4 s as none.
    const int64_t chunkSize = sampleRate * static_cast<int64_t>(std::round(config.chunkDuration));
    const int64_t overlapSamples = sampleRate * static_cast<int64_t>(std::round(config.chunkOverlap));
    const int64_t step = chunkSize - overlapSamples;
    // A step of zero or less would never advance; such a configuration is refused.
    if (chunkSize < 1 || step < 1) {
        throw DiarizerError::processingFailed(
            "Chunk duration must exceed the chunk overlap by at least one second");
    }
    std::vector<float> chunkBuffer(static_cast<size_t>(std::max<int64_t>(chunkSize, 1)), 0.0f);
    std::vector<TimedSpeakerSegment> segments;
    const int64_t n = static_cast<int64_t>(count);
    double segmentation = 0, embedding = 0, clustering = 0;
    for (int64_t start = 0; start < n; start += step) {
        const int64_t end = std::min(start + chunkSize, n);
        // Makes segment times relative to the caller's clock: a chunk at sample 128000 of 16000 Hz
        // audio with atTime 5 starts at 13 s.
        const double offset = atTime + static_cast<double>(start) / static_cast<double>(sampleRate);
        auto [chunkSegments, timings] =
            processChunkWithSpeakerTracking(samples + start, static_cast<size_t>(end - start), offset,
                                            *models, sampleRate, chunkSize, chunkBuffer);
        segments.insert(segments.end(), std::make_move_iterator(chunkSegments.begin()),
                        std::make_move_iterator(chunkSegments.end()));
        if (progressHandler) {
            // The last step can reach past the end, so it is capped to keep progress at or below
            // 1.
            progressHandler(static_cast<double>(std::min(start + step, n)) / static_cast<double>(n));
        }
        segmentation += timings.segmentationTime;
        embedding += timings.embeddingTime;
        clustering += timings.clusteringTime;
    }
    if (progressHandler) progressHandler(1.0);

    const auto postStart = Clock::now();
    DiarizationResult result;
    result.segments = std::move(segments);
    const double post = secondsSince(postStart);
    if (config.debugMode) {
        // Holds the whole speaker table, including speakers from earlier calls.
        std::map<std::string, std::vector<float>> database;
        for (const auto& speaker : speakerManager.speakerDatabase())
            database[speaker.id] = speaker.currentEmbedding;
        result.speakerDatabase = std::move(database);
        result.timings =
            PipelineTimings(models->compilationDuration, 0, segmentation, embedding, clustering, post);
    }
    return result;
}

// The three slots are local to a chunk: slot 0 here and slot 0 in the next chunk may be different
// people. The link between chunks is the id that assignSpeaker returns.
std::pair<std::vector<TimedSpeakerSegment>, DiarizerManager::ChunkTimings>
DiarizerManager::processChunkWithSpeakerTracking(const float* chunk, size_t chunkCount, double chunkOffset,
                                                 const DiarizerModels& chunkModels, int64_t,
                                                 int64_t chunkSize, std::vector<float>& chunkBuffer) {
    ChunkTimings timings;
    auto started = Clock::now();
    if (static_cast<int64_t>(chunkBuffer.size()) != chunkSize)
        chunkBuffer.assign(static_cast<size_t>(chunkSize), 0.0f);
    // The buffer is reused, so without this a short last chunk would be followed by samples of the
    // previous one instead of silence.
    std::fill(chunkBuffer.begin(), chunkBuffer.end(), 0.0f);
    std::copy_n(chunk, std::min<size_t>(chunkBuffer.size(), chunkCount), chunkBuffer.begin());

    const BinarizedSegments binarized = segmentationProcessor.getSegments(
        chunkBuffer.data(), chunkBuffer.size(), *chunkModels.segmentationModel, segmentationChunkSize);
    // The code below reads binarized[0] and its frames without checking again.
    if (binarized.empty() || binarized[0].empty()) {
        throw DiarizerError::processingFailed("Segmentation output holds no frames");
    }
    timings.segmentationTime = secondsSince(started);

    started = Clock::now();
    if (!embeddingExtractor) throw DiarizerError::make(DiarizerError::Kind::notInitialized);
    const auto& frames = binarized[0];
    const size_t frameCount = frames.size();
    std::vector<std::vector<float>> masks(3, std::vector<float>(frameCount, 0.0f));
    for (size_t f = 0; f < frameCount; ++f) {
        const float total = std::accumulate(frames[f].begin(), frames[f].end(), 0.0f);
        // Frames with two or more active speakers stay zero in all masks, so an embedding is drawn
        // from frames where its speaker is alone. With 0/1 values, {1, 1, 0} is left out and {0,
        // 1, 0} counts for slot 1.
        if (total >= 2.0f) continue;
        for (size_t s = 0; s < 3; ++s) masks[s][f] = frames[f][s];
    }
    const auto embeddings = embeddingExtractor->getEmbeddings(chunkBuffer.data(), chunkBuffer.size(), masks,
                                                              config.minActiveFramesCount);
    // Unlike the masks, these sums include the frames where speakers overlap.
    const auto activities = calculateSpeakerActivities(binarized);
    timings.embeddingTime = secondsSince(started);

    started = Clock::now();
    std::vector<std::string> speakerIds;
    for (size_t s = 0; s < 3; ++s) {
        if (!(activities[s] > config.minActiveFramesCount) ||
            !AudioValidation::validateEmbedding(embeddings[s])) {
            // An empty id keeps speakerIds aligned with the slots; createTimedSegments emits
            // nothing for it.
            speakerIds.emplace_back();
            continue;
        }
        // Active frames times the frame step is the speech time in seconds, which assignSpeaker
        // compares with minSpeechDuration before it starts a new speaker.
        const auto speaker = speakerManager.assignSpeaker(
            embeddings[s], activities[s] * static_cast<float>(SegmentationProcessor::frameStep));
        speakerIds.push_back(speaker ? speaker->id : std::string());
    }
    const SlidingWindow window{chunkOffset, SegmentationProcessor::frameDuration,
                               SegmentationProcessor::frameStep};
    auto segments = createTimedSegments(binarized, window, embeddings, speakerIds, activities);
    timings.clusteringTime = secondsSince(started);
    return {std::move(segments), timings};
}

std::vector<float> DiarizerManager::calculateSpeakerActivities(const BinarizedSegments& binarized) {
    std::vector<float> activities(3, 0.0f);
    if (binarized.empty()) return activities;
    for (const auto& frame : binarized[0]) {
        for (size_t s = 0; s < 3 && s < frame.size(); ++s) activities[s] += frame[s];
    }
    return activities;
}

// Makes one segment from each unbroken run of active frames of a slot. Runs of a slot without an
// id, or shorter than minSpeechDuration, are dropped.
std::vector<TimedSpeakerSegment> DiarizerManager::createTimedSegments(
    const BinarizedSegments& binarized, const SlidingWindow& window,
    const std::vector<std::vector<float>>& embeddings, const std::vector<std::string>& speakerIds,
    const std::vector<float>& activities) const {
    std::vector<TimedSpeakerSegment> segments;
    const auto& frames = binarized[0];
    const int64_t frameCount = static_cast<int64_t>(frames.size());
    const size_t speakers = std::min({activities.size(), speakerIds.size(), size_t{3}});
    for (size_t s = 0; s < speakers; ++s) {
        // A slot exactly at the minimum passes here, but the stricter test in
        // processChunkWithSpeakerTracking has left its id empty, so close drops its runs.
        if (activities[s] < config.minActiveFramesCount) continue;
        auto isOn = [&](int64_t f) {
            const auto& values = frames[static_cast<size_t>(f)];
            bool otherActive = false;
            for (size_t o = 0; o < values.size(); ++o) {
                if (o != s && values[o] > 0.3f) otherActive = true;
            }
            // While another slot is active a weaker value is enough: in {0.2, 0.5, 0} slot 0 is
            // on, in {0.2, 0, 0} it is off.
            return otherActive ? values[s] > 0.15f : values[s] > 0.3f;
        };
        // b is the first frame after the run: a = 10 and b = 20 cover frames 10 to 19 and last ten
        // steps.
        auto close = [&](int64_t a, int64_t b) {
            const float startTime = static_cast<float>(window.start + window.step * static_cast<double>(a));
            const float endTime = static_cast<float>(window.start + window.step * static_cast<double>(b));
            if (speakerIds[s].empty() || s >= embeddings.size()) return;
            if (endTime - startTime < config.minSpeechDuration) return;
            const auto& embedding = embeddings[s];
            const float norm =
                std::sqrt(std::inner_product(embedding.begin(), embedding.end(), embedding.begin(), 0.0f));
            TimedSpeakerSegment segment;
            segment.id = makeUUID();
            segment.speakerId = speakerIds[s];
            segment.embedding = embedding;
            segment.startTimeSeconds = startTime;
            segment.endTimeSeconds = endTime;
            // The activity is that of the slot over the whole chunk, not of this run, so the score
            // can exceed 1: 200 active frames, a run of 100 and a norm of 10 or more give 2. b is
            // greater than a, since a run closes after the frame that opened it.
            segment.qualityScore = activities[s] / static_cast<float>(b - a) * std::min(norm / 10.0f, 1.0f);
            segments.push_back(std::move(segment));
        };
        std::optional<int64_t> open;
        for (int64_t f = 0; f < frameCount; ++f) {
            const bool on = isOn(f);
            if (on && !open) {
                open = f;
            } else if (!on && open) {
                close(*open, f);
                open.reset();
            }
        }
        // A run still active at the last frame has no off frame to close it.
        if (open) close(*open, frameCount);
    }
    // Segments were collected slot by slot. The stable sort puts them in time order and keeps slot
    // order for equal starts.
    std::stable_sort(segments.begin(), segments.end(),
                     [](const auto& a, const auto& b) { return a.startTimeSeconds < b.startTimeSeconds; });
    return segments;
}

// Treats the samples as one voice: the single mask is 1 in all frames, so nothing is left out for
// overlap. The mask length comes from the second dimension of the segmentation model's first
// output, so the model must have at least one output.
std::vector<float> DiarizerManager::extractSpeakerEmbedding(const float* samples, size_t count) {
    if (!embeddingExtractor || !models) throw DiarizerError::make(DiarizerError::Kind::notInitialized);
    auto shape = models->segmentationModel->outputs().front().shape;
    // A graph that leaves its frame count open gives the 589 frames of a 10-second window.
    if (shape.size() >= 2 && shape[1] < 0) shape[1] = segmentationFrames;
    if (shape.size() < 2 || shape[1] < 1) {
        throw DiarizerError::processingFailed(
            "Cannot determine segmentation frame count from model output shape");
    }
    const std::vector<std::vector<float>> mask{std::vector<float>(static_cast<size_t>(shape[1]), 1.0f)};
    // The minimum of active frames is fixed here and does not follow config.minActiveFramesCount.
    const auto embeddings = embeddingExtractor->getEmbeddings(samples, count, mask, 10.0f);
    if (embeddings.empty()) throw DiarizerError::make(DiarizerError::Kind::embeddingExtractionFailed);
    return embeddings.front();
}

}  // namespace mirelkast
