#pragma once
// Model buffers: 64-byte aligned, zero-filled multi-arrays whose innermost dimension is padded to a
// multiple of 16 elements, zero-copy views into them, and the feature provider that hands prepared
// arrays to a model without copying.
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Shared/MLModel.hpp"

namespace mirelkast {

namespace ANEMemoryUtils {
inline constexpr size_t aneAlignment = 64;
inline constexpr int64_t aneTileSize = 16;

class ANEMemoryError : public std::runtime_error {
public:
    enum class Kind { allocationFailed, invalidShape, unsupportedDataType };
    explicit ANEMemoryError(Kind kind) : std::runtime_error("ANE memory error"), kind(kind) {}
    Kind kind;
};

std::vector<int64_t> calculateOptimalStrides(const std::vector<int64_t>& shape);
size_t getElementSize(MLMultiArrayDataType dataType);
MLMultiArray createAlignedArray(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType,
                                bool zeroClear);
}  // namespace ANEMemoryUtils

class ANEMemoryOptimizer {
public:
    static constexpr size_t aneAlignment = ANEMemoryUtils::aneAlignment;
    static constexpr int64_t aneTileSize = ANEMemoryUtils::aneTileSize;

    // Zero-filled; any failure becomes DiarizerError::memoryAllocationFailed.
    MLMultiArray createAlignedArray(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType) const;
    // A view on the source's memory at `offset` elements; DiarizerError::invalidArrayBounds when it
    // would reach past the source. The view must not outlive the source.
    MLMultiArray createZeroCopyView(const MLMultiArray& source, const std::vector<int64_t>& shape,
                                    int64_t offset) const;

private:
    std::mutex bufferLock;
    std::map<std::string, MLMultiArray> bufferPool;  // guarded by bufferLock; unused on the streaming path
};

class ZeroCopyDiarizerFeatureProvider : public MLFeatureProvider {
public:
    explicit ZeroCopyDiarizerFeatureProvider(std::map<std::string, MLMultiArray> features)
        : features(std::move(features)) {}
    std::vector<std::string> featureNames() const override;
    const MLMultiArray* featureValue(const std::string& name) const override;

private:
    std::map<std::string, MLMultiArray> features;
};

}  // namespace mirelkast
