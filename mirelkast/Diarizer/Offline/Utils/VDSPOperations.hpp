#pragma once
// Vector arithmetic over contiguous 32-bit floats (plain loops the compiler vectorises).
#include <cstddef>
#include <vector>

namespace mirelkast::VDSPOperations {

float dotProduct(const float* a, const float* b, size_t n);
float sumOfSquares(const float* a, size_t n);
// v / max(|v|, 1e-12); an empty vector stays empty.
std::vector<float> l2Normalize(const std::vector<float>& v);

}  // namespace mirelkast::VDSPOperations
