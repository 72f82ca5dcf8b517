/*
 * Two stateless checks, one for embeddings and one for raw audio. The embedding check answers yes
 * or no; the audio check collects readable issues so that several can be reported at once.
 */
#include "Diarizer/Extraction/AudioValidation.hpp"

#include <cmath>

namespace mirelkast {

bool AudioValidation::validateEmbedding(const std::vector<float>& embedding) {
    if (embedding.empty()) return false;
    float sum = 0;
    for (float v : embedding) {
        // Without this an infinite value would pass the length test below.
        if (!std::isfinite(v)) return false;
        sum += v * v;
    }
    return std::sqrt(sum) > 0.1f;
}

AudioValidationResult AudioValidation::validateAudio(const float* samples, size_t count) {
    AudioValidationResult result;
    result.durationSeconds = static_cast<float>(count) / 16000.0f;
    if (result.durationSeconds < 1.0f) result.issues.push_back("Audio too short (minimum 1 second)");
    if (count == 0) result.issues.push_back("No audio data");
    float sum = 0;
    for (size_t i = 0; i < count; ++i) sum += samples[i] * samples[i];
    // The zero case avoids 0/0, whose NaN would slip past the loudness test. Empty input therefore
    // counts as silent and reports all three issues.
    const float rms = count == 0 ? 0.0f : std::sqrt(sum / static_cast<float>(count));
    if (rms < 0.01f) {
        result.issues.push_back("Audio too quiet or silent");
        result.isValid = false;
        return result;
    }
    // Loud audio can still fail on length: 8000 samples last 0.5 seconds and leave an issue
    // behind.
    result.isValid = result.issues.empty();
    return result;
}

}  // namespace mirelkast
