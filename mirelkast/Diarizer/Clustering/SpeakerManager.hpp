#pragma once
// The speakers of one run: each with a unit-length voice embedding; new embeddings either match a
// known speaker (cosine distance below speakerThreshold) or, with enough speech, start a new one.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Shared/AppLogger.hpp"

namespace mirelkast {

using Date = std::chrono::system_clock::time_point;

// A random UUID in its canonical text form.
std::string makeUUID();

struct RawEmbedding {
    RawEmbedding(std::string segmentId, const std::vector<float>& embedding, Date timestamp);
    std::string segmentId;
    std::vector<float> embedding;  // L2-normalised
    Date timestamp;
};

struct Speaker {
    Speaker(std::optional<std::string> id, std::optional<std::string> name,
            const std::vector<float>& embedding, float duration = 0,
            std::optional<Date> createdAt = std::nullopt, std::optional<Date> updatedAt = std::nullopt,
            bool isPermanent = false);

    std::string id;
    std::string name;
    std::vector<float> currentEmbedding;
    float duration = 0;
    Date createdAt;
    Date updatedAt;
    int64_t updateCount = 1;
    std::vector<RawEmbedding> rawEmbeddings;  // oldest first, at most 50
    bool isPermanent = false;

    static constexpr size_t maxRawEmbeddings = 50;

    void updateMainEmbedding(float duration, const std::vector<float>& embedding,
                             const std::string& segmentId, float alpha);
    void addRawEmbedding(const RawEmbedding& raw);
    void recalculateMainEmbedding();

    bool operator==(const Speaker& other) const { return id == other.id; }
};

struct SpeakerUtilities {
    // In [0, 2]; +inf for empty, mismatched or zero-magnitude arrays.
    static float cosineDistance(const std::vector<float>& a, const std::vector<float>& b);
};

class SpeakerManager {
public:
    static constexpr size_t embeddingSize = 256;

    SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                   float minEmbeddingUpdateDuration);

    std::optional<Speaker> assignSpeaker(const std::vector<float>& embedding, float speechDuration);
    std::pair<std::optional<std::string>, float> findClosestSpeaker(
        const std::vector<float>& embedding) const;
    void updateExistingSpeaker(const std::string& speakerId, const std::vector<float>& embedding,
                               float duration, float distance);
    std::vector<Speaker> getSpeakerList() const;
    // The table in creation order.
    const std::vector<Speaker>& speakerDatabase() const { return speakers; }
    float cosineDistance(const std::vector<float>& a, const std::vector<float>& b) const {
        return SpeakerUtilities::cosineDistance(a, b);
    }

    int64_t nextSpeakerId = 1;
    int64_t highestSpeakerId = 0;
    float speakerThreshold;
    float embeddingThreshold;
    float minSpeechDuration;
    float minEmbeddingUpdateDuration;

private:
    Speaker* find(const std::string& id);

    AppLogger logger;
    std::vector<Speaker> speakers;  // the speaker table, in creation order
};

}  // namespace mirelkast
