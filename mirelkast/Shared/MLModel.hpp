#pragma once
// The model layer: an ONNX model file run through ONNX Runtime. Inputs and outputs are multi-arrays
// of 32-bit floats, passed by name.
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Shared/ModelForm.hpp"

namespace Ort {
struct Session;
}

namespace mirelkast {

enum class MLMultiArrayDataType { float32, float16, float64, int32 };

// A typed, strided view over memory it may own. Strides are in elements; the innermost dimension
// may be padded.
class MLMultiArray {
public:
    MLMultiArray() = default;
    // Dense, owned, zero-filled.
    MLMultiArray(std::vector<int64_t> shape, MLMultiArrayDataType dataType = MLMultiArrayDataType::float32);
    // Over memory that `owner` keeps alive (may be null for a view that must not outlive its source).
    MLMultiArray(std::shared_ptr<void> owner, void* data, std::vector<int64_t> shape,
                 std::vector<int64_t> strides, MLMultiArrayDataType dataType);

    const std::vector<int64_t>& shape() const { return shape_; }
    const std::vector<int64_t>& strides() const { return strides_; }
    MLMultiArrayDataType dataType() const { return dataType_; }
    int64_t count() const;  // product of the shape
    float* floats() const { return static_cast<float*>(data_); }
    void* dataPointer() const { return data_; }
    bool isDense() const;

private:
    std::shared_ptr<void> owner_;
    void* data_ = nullptr;
    std::vector<int64_t> shape_;
    std::vector<int64_t> strides_;
    MLMultiArrayDataType dataType_ = MLMultiArrayDataType::float32;
};

// Named inputs or outputs of one prediction.
class MLFeatureProvider {
public:
    virtual ~MLFeatureProvider() = default;
    virtual std::vector<std::string> featureNames() const = 0;
    virtual const MLMultiArray* featureValue(const std::string& name) const = 0;
};

class MLDictionaryFeatureProvider : public MLFeatureProvider {
public:
    explicit MLDictionaryFeatureProvider(std::map<std::string, MLMultiArray> features)
        : features_(std::move(features)) {}
    std::vector<std::string> featureNames() const override;
    const MLMultiArray* featureValue(const std::string& name) const override;

private:
    std::map<std::string, MLMultiArray> features_;
};

enum class MLComputeUnits { cpuOnly, cpuAndGPU, all, cpuAndNeuralEngine };

struct MLModelConfiguration {
    MLComputeUnits computeUnits = MLComputeUnits::all;
    bool allowLowPrecisionAccumulationOnGPU = false;
    // Threads ONNX Runtime may use inside one operator; 0 lets it choose.
    int intraOpThreads = 0;
};

// An error raised by loading or running a model.
class MLModelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One input or output of a graph as it declares it.
struct TensorDescription {
    std::string name;
    std::string elementType;          // "float", "int64", ...; "sequence", "map" for non-tensors
    std::vector<int64_t> shape;       // -1 for a dimension of unknown size
    std::vector<std::string> labels;  // per dimension: its symbolic name, or "?" when unknown; "" when fixed
    // "name float [batch, 1, 160000]"
    std::string describe() const;
};

class MLModel {
public:
    // Loads an ONNX model file; throws MLModelError when it cannot.
    static std::shared_ptr<MLModel> load(const std::string& filePath,
                                         const MLModelConfiguration& configuration);
    ~MLModel();

    const std::vector<TensorDescription>& inputs() const { return inputs_; }
    const std::vector<TensorDescription>& outputs() const { return outputs_; }
    // Throws MLModelError naming what was expected and what was found unless the graph has exactly one
    // float input and one float output of the form's ranks, with every fixed size of the form either
    // declared so or left open.
    void checkForm(const ModelForm& form, const std::string& label) const;

    // Runs the model with every input it declares taken from `inputs`; throws MLModelError.
    std::unique_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& inputs) const;

    // Seconds spent inside ONNX Runtime by every model of this process (for benchmarks).
    static double totalInferenceSeconds();

private:
    MLModel() = default;
    std::unique_ptr<Ort::Session> session_;
    std::vector<TensorDescription> inputs_;
    std::vector<TensorDescription> outputs_;
};

}  // namespace mirelkast
