#pragma once
#include <string>
#include <vector>

namespace mirelkast {

struct AudioValidationResult {
    bool isValid = false;
    float durationSeconds = 0;
    std::vector<std::string> issues;
};

struct AudioValidation {
    // Finite values with a Euclidean length above 0.1.
    static bool validateEmbedding(const std::vector<float>& embedding);
    // Assumes 16 kHz samples.
    static AudioValidationResult validateAudio(const float* samples, size_t count);
};

}  // namespace mirelkast
