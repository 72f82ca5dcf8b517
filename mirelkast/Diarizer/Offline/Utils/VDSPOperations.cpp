/*
 * Plain loops over caller-owned floats, with the dot product as the base of the other two
 * operations; the caller guarantees that both inputs hold n values.
 */
#include "Diarizer/Offline/Utils/VDSPOperations.hpp"

#include <algorithm>
#include <cmath>

namespace mirelkast::VDSPOperations {

float dotProduct(const float* a, const float* b, size_t n) {
    float sum = 0.0f;
    for (size_t i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

float sumOfSquares(const float* a, size_t n) { return dotProduct(a, a, n); }

std::vector<float> l2Normalize(const std::vector<float>& v) {
    if (v.empty()) return v;
    const float norm = std::sqrt(dotProduct(v.data(), v.data(), v.size()));
    // The lower bound avoids dividing by zero, so an all-zero vector comes back as zeros.
    const float scale = 1.0f / std::max(norm, 1e-12f);
    std::vector<float> out(v.size());
    for (size_t i = 0; i < v.size(); ++i) out[i] = v[i] * scale;
    return out;
}

}  // namespace mirelkast::VDSPOperations
