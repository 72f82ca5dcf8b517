/*
 * Decides which known voice a new embedding belongs to, and keeps the table of those voices.
 * SpeakerManager::assignSpeaker normalises the embedding and asks findClosestSpeaker for the
 * nearest entry by cosine distance. It then passes a match to updateExistingSpeaker, or appends a
 * new Speaker when there was enough speech. A Speaker keeps recent raw embeddings and derives its
 * current embedding from them, so later distances follow how the voice has sounded lately. The
 * table is read and changed without a lock, so calls on one manager must not overlap.
 */
#include "Diarizer/Clustering/SpeakerManager.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

#include "Diarizer/Offline/Utils/VDSPOperations.hpp"

namespace mirelkast {

namespace {

float sumOfSquares(const std::vector<float>& v) { return VDSPOperations::sumOfSquares(v.data(), v.size()); }

// Built on first use, so it does not depend on the order in which static objects of different
// files are constructed.
const AppLogger& utilitiesLogger() {
    static const AppLogger instance("SpeakerUtilities");
    return instance;
}

}  // namespace

// Sets the version and variant bits of a random (version 4) UUID: the third group starts with 4
// and the fourth with 8, 9, A or B. The generator is per thread, so concurrent callers need no
// lock.
std::string makeUUID() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const uint64_t hi = (rng() & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;
    const uint64_t lo = (rng() & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
    char buf[40];
    // 32 hex digits, 4 hyphens and the terminator take 37 of the 40 bytes.
    std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(hi >> 32),
                  static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                  static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
    return buf;
}

RawEmbedding::RawEmbedding(std::string segmentId, const std::vector<float>& e, Date timestamp)
    : segmentId(std::move(segmentId)), embedding(VDSPOperations::l2Normalize(e)), timestamp(timestamp) {}

// name can fall back to id because id is declared first and so is already initialised.
Speaker::Speaker(std::optional<std::string> id_, std::optional<std::string> name_,
                 const std::vector<float>& embedding, float duration_, std::optional<Date> createdAt_,
                 std::optional<Date> updatedAt_, bool isPermanent_)
    : id(id_ ? *id_ : makeUUID()),
      name(name_ ? *name_ : id),
      currentEmbedding(VDSPOperations::l2Normalize(embedding)),
      duration(duration_),
      isPermanent(isPermanent_) {
    // Read once, so that a speaker given neither time has createdAt equal to updatedAt.
    const Date now = std::chrono::system_clock::now();
    createdAt = createdAt_.value_or(now);
    updatedAt = updatedAt_.value_or(now);
}

// addRawEmbedding first resets currentEmbedding to the mean of the stored embeddings, the new one
// included. The blend then starts from that mean: with alpha 0.9 the result is 0.9 of the mean
// plus 0.1 of the new embedding, scaled back to unit length.
void Speaker::updateMainEmbedding(float segmentDuration, const std::vector<float>& embedding,
                                  const std::string& segmentId, float alpha) {
    // A squared length of 0.01 is a length of 0.1. The negated test also rejects NaN, and a
    // rejected embedding adds no duration either.
    if (!(sumOfSquares(embedding) > 0.01f)) return;
    const std::vector<float> n = VDSPOperations::l2Normalize(embedding);
    addRawEmbedding(RawEmbedding(segmentId, n, std::chrono::system_clock::now()));
    if (currentEmbedding.size() == n.size()) {
        for (size_t i = 0; i < n.size(); ++i)
            currentEmbedding[i] = alpha * currentEmbedding[i] + (1 - alpha) * n[i];
        currentEmbedding = VDSPOperations::l2Normalize(currentEmbedding);
    }
    duration += segmentDuration;
    updatedAt = std::chrono::system_clock::now();
    updateCount += 1;
}

void Speaker::addRawEmbedding(const RawEmbedding& raw) {
    if (!(sumOfSquares(raw.embedding) > 0.01f)) return;
    // The oldest goes first, so the mean covers the latest maxRawEmbeddings entries.
    if (rawEmbeddings.size() >= maxRawEmbeddings) rawEmbeddings.erase(rawEmbeddings.begin());
    rawEmbeddings.push_back(raw);
    recalculateMainEmbedding();
}

// The oldest entry sets the length, and entries of another length are skipped. It matches itself,
// so count is at least 1 at the division. Example: (1, 0) and (0, 1) average to (0.5, 0.5), which
// normalises to about (0.707, 0.707).
void Speaker::recalculateMainEmbedding() {
    if (rawEmbeddings.empty() || rawEmbeddings.front().embedding.empty()) return;
    const size_t length = rawEmbeddings.front().embedding.size();
    std::vector<float> sum(length, 0.0f);
    float count = 0;
    for (const auto& raw : rawEmbeddings) {
        if (raw.embedding.size() != length) continue;
        for (size_t i = 0; i < length; ++i) sum[i] += raw.embedding[i];
        count += 1;
    }
    for (float& v : sum) v /= count;
    currentEmbedding = VDSPOperations::l2Normalize(sum);
    updatedAt = std::chrono::system_clock::now();
}

float SpeakerUtilities::cosineDistance(const std::vector<float>& a, const std::vector<float>& b) {
    const float inf = std::numeric_limits<float>::infinity();
    if (a.empty() || a.size() != b.size()) {
        utilitiesLogger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) +
                                ", b.count=" + std::to_string(b.size()));
        return inf;
    }
    const float dot = VDSPOperations::dotProduct(a.data(), b.data(), a.size());
    const float sa = sumOfSquares(a);
    const float sb = sumOfSquares(b);
    if (!(sa > 0) || !(sb > 0)) {
        utilitiesLogger().warning("Zero magnitude embedding detected");
        return inf;
    }
    float cosine;
    // For two unit vectors the dot product already is the cosine, which saves the square roots.
    if (std::fabs(sa - 1) <= 0.001f && std::fabs(sb - 1) <= 0.001f) {
        cosine = dot;
    } else {
        cosine = dot / (std::sqrt(sa) * std::sqrt(sb));
    }
    // Rounding can push the cosine slightly past -1 or 1; the clamps keep the distance within 0 to
    // 2.
    if (cosine <= -1) return 2;
    return 1 - std::min(cosine, 1.0f);
}

SpeakerManager::SpeakerManager(float speakerThreshold_, float embeddingThreshold_, float minSpeechDuration_,
                               float minEmbeddingUpdateDuration_)
    : speakerThreshold(speakerThreshold_),
      embeddingThreshold(embeddingThreshold_),
      minSpeechDuration(minSpeechDuration_),
      minEmbeddingUpdateDuration(minEmbeddingUpdateDuration_),
      logger("SpeakerManager") {}

// The pointer goes into the vector, so it must not be kept across an append to the table.
Speaker* SpeakerManager::find(const std::string& id) {
    for (auto& speaker : speakers) {
        if (speaker.id == id) return &speaker;
    }
    return nullptr;
}

// A tie keeps the earlier speaker. With an empty table, or when no distance is finite, the result
// is no id and infinity.
std::pair<std::optional<std::string>, float> SpeakerManager::findClosestSpeaker(
    const std::vector<float>& embedding) const {
    std::optional<std::string> bestId;
    float best = std::numeric_limits<float>::infinity();
    for (const auto& speaker : speakers) {
        const float d = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        if (d < best) {
            best = d;
            bestId = speaker.id;
        }
    }
    return {bestId, best};
}

// Returns a copy of the speaker as it stands after the update. No value means a wrong embedding
// size, or speech that matched nobody and was too short to start a speaker; the table is then
// unchanged.
std::optional<Speaker> SpeakerManager::assignSpeaker(const std::vector<float>& embedding,
                                                     float speechDuration) {
    if (embedding.size() != embeddingSize) {
        logger.error("Invalid embedding size: " + std::to_string(embedding.size()));
        return std::nullopt;
    }
    const std::vector<float> n = VDSPOperations::l2Normalize(embedding);
    const auto [closest, distance] = findClosestSpeaker(n);
    if (closest && distance < speakerThreshold) {
        updateExistingSpeaker(*closest, n, speechDuration, distance);
        return *find(*closest);
    }
    if (speechDuration >= minSpeechDuration) {
        const int64_t k = nextSpeakerId;
        const std::string id = std::to_string(k);
        nextSpeakerId = k + 1;
        highestSpeakerId = std::max(highestSpeakerId, k);
        const Date now = std::chrono::system_clock::now();
        Speaker speaker(id, "Speaker " + id, n, speechDuration, now, now, false);
        // The first embedding must also be stored as a raw one; otherwise the first update would
        // recompute the mean without it.
        speaker.addRawEmbedding(RawEmbedding(makeUUID(), n, now));
        speaker.updatedAt = std::chrono::system_clock::now();
        speakers.push_back(std::move(speaker));
        logger.info("Created new speaker " + id + " (distance to closest: " + formatFloat(distance) + ")");
        return speakers.back();
    }
    logger.debug("Audio segment too short (" + formatFloat(speechDuration) + "s) to create new speaker");
    return std::nullopt;
}

// Below embeddingThreshold the match is close enough to change the voice embedding. From there up
// to speakerThreshold the speaker gains duration but keeps its embedding, so doubtful matches do
// not pull it away.
void SpeakerManager::updateExistingSpeaker(const std::string& speakerId, const std::vector<float>& embedding,
                                           float duration, float distance) {
    Speaker* speaker = find(speakerId);
    if (speaker == nullptr) {
        logger.error("Speaker " + speakerId + " not found in database");
        return;
    }
    if (distance < embeddingThreshold) {
        if (!(sumOfSquares(embedding) > 0.01f)) return;
        speaker->updateMainEmbedding(duration, embedding, makeUUID(), 0.9f);
        return;
    }
    speaker->duration += duration;
    speaker->updatedAt = std::chrono::system_clock::now();
}

std::vector<Speaker> SpeakerManager::getSpeakerList() const { return speakers; }

}  // namespace mirelkast
