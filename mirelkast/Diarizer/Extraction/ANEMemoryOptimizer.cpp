/*
 * Allocates model buffers with padded rows, makes non-owning views into existing arrays, and
 * serves named arrays to a model. The stride calculation is shared by allocation and views, and
 * allocation derives its byte count from those strides so that the padding is really backed by
 * memory. The free functions throw their own error type, which the optimizer's allocation method
 * converts to the diarizer's.
 */
#include "Diarizer/Extraction/ANEMemoryOptimizer.hpp"

#include <cstdlib>
#include <cstring>
#include <numeric>

#include "Diarizer/Core/DiarizerError.hpp"

namespace mirelkast {

namespace ANEMemoryUtils {

// Strides count elements, not bytes. For shape {2, 3, 20} the last dimension is padded to 32,
// giving strides {96, 32, 1}. Code that walks such an array must step by the stride, not by 20.
std::vector<int64_t> calculateOptimalStrides(const std::vector<int64_t>& shape) {
    if (shape.empty()) return {};
    std::vector<int64_t> strides(shape.size(), 1);
    int64_t running = (shape.back() + aneTileSize - 1) / aneTileSize * aneTileSize;
    // The test runs before the decrement, so the unsigned index stops at 0 without wrapping. The
    // last dimension is skipped and keeps stride 1.
    for (size_t i = shape.size() - 1; i-- > 0;) {
        strides[i] = running;
        running *= shape[i];
    }
    return strides;
}

size_t getElementSize(MLMultiArrayDataType dataType) {
    switch (dataType) {
        case MLMultiArrayDataType::float16:
            return 2;
        case MLMultiArrayDataType::float64:
            return 8;
        default:
            return 4;
    }
}

MLMultiArray createAlignedArray(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType,
                                bool zeroClear) {
    // A negative dimension would turn into a huge size once cast to size_t below.
    for (int64_t d : shape) {
        if (d < 0) throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    }
    const auto strides = calculateOptimalStrides(shape);
    // The outermost stride times its dimension counts the padding too: 96 * 2 = 192 elements for
    // {2, 3, 20}, although only 120 are addressed.
    const int64_t elements = shape.empty() ? 0 : strides[0] * shape[0];
    size_t bytes = static_cast<size_t>(elements) * getElementSize(dataType);
    // Rounds up to whole 64-byte blocks, so 80 bytes become 128. The minimum of one block gives a
    // shape with a zero dimension a real address.
    bytes = std::max<size_t>(aneAlignment, (bytes + aneAlignment - 1) / aneAlignment * aneAlignment);
    void* memory = nullptr;
    if (::posix_memalign(&memory, aneAlignment, bytes) != 0 || memory == nullptr) {
        throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
    }
    if (zeroClear) std::memset(memory, 0, bytes);
    // Memory from posix_memalign must go back through free, so the default delete would be wrong
    // here.
    std::shared_ptr<void> owner(memory, [](void* p) { std::free(p); });
    return MLMultiArray(owner, memory, shape, strides, dataType);
}

}  // namespace ANEMemoryUtils

MLMultiArray ANEMemoryOptimizer::createAlignedArray(const std::vector<int64_t>& shape,
                                                    MLMultiArrayDataType dataType) const {
    try {
        return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
    } catch (...) {
        throw DiarizerError::make(DiarizerError::Kind::memoryAllocationFailed);
    }
}

MLMultiArray ANEMemoryOptimizer::createZeroCopyView(const MLMultiArray& source,
                                                    const std::vector<int64_t>& shape, int64_t offset) const {
    const int64_t sourceCount = source.count();
    const int64_t viewCount =
        std::accumulate(shape.begin(), shape.end(), int64_t{1}, std::multiplies<int64_t>());
    // Offset and counts are in elements. With 256 values in the source, a 256-value view fits at
    // offset 0 and is refused at offset 1.
    if (offset < 0 || offset + viewCount > sourceCount) {
        throw DiarizerError::make(DiarizerError::Kind::invalidArrayBounds);
    }
    char* base = static_cast<char*>(source.dataPointer()) +
                 offset * static_cast<int64_t>(ANEMemoryUtils::getElementSize(source.dataType()));
    // The null owner means the view does not keep the source's memory alive.
    return MLMultiArray(nullptr, base, shape, ANEMemoryUtils::calculateOptimalStrides(shape),
                        source.dataType());
}

std::vector<std::string> ZeroCopyDiarizerFeatureProvider::featureNames() const {
    std::vector<std::string> names;
    for (const auto& [name, value] : features) names.push_back(name);
    return names;
}

// The pointer refers into this provider's own map, so it is valid only while the provider lives.
// An unknown name gives null, which callers must test.
const MLMultiArray* ZeroCopyDiarizerFeatureProvider::featureValue(const std::string& name) const {
    const auto it = features.find(name);
    return it == features.end() ? nullptr : &it->second;
}

}  // namespace mirelkast
