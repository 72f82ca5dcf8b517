/*
 * Loads ONNX models with ONNX Runtime and runs them on arrays of floats. MLModel::load opens the
 * session and records a TensorDescription for each input and output; checkForm compares these with
 * an expected form, and neither load nor prediction calls it. prediction finds each recorded input
 * by name in the given provider, packs padded arrays, runs the session and returns copies of the
 * float outputs in a new provider. The sessions share one Ort::Env, and the running time of all
 * models adds up in one counter. Exceptions of ONNX Runtime leave load and prediction as
 * MLModelError.
 */
#include "Shared/MLModel.hpp"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <numeric>

namespace mirelkast {

namespace {

// Atomic because predictions on several threads may add to it at once.
std::atomic<int64_t> INFERENCE_NANOS{0};

// Built at first use and kept until the program ends, since the environment must outlive the
// sessions made with it. Telemetry is turned off before a session can use it.
Ort::Env& env() {
    static Ort::Env instance = [] {
        Ort::Env made(ORT_LOGGING_LEVEL_ERROR, "mirelkast");
        made.DisableTelemetryEvents();
        return made;
    }();
    return instance;
}

// Strides count elements, not bytes, and are built from the last dimension back: {2, 3, 4} gets 4
// and then 12, giving {12, 4, 1}. An empty shape gives no strides.
std::vector<int64_t> denseStrides(const std::vector<int64_t>& shape) {
    std::vector<int64_t> strides(shape.size(), 1);
    for (size_t i = shape.size(); i > 1; --i) strides[i - 2] = strides[i - 1] * shape[i - 1];
    return strides;
}

}  // namespace

// denseStrides reads the member shape_, because the parameter has been moved from, so the class
// must declare shape_ ahead of strides_.
MLMultiArray::MLMultiArray(std::vector<int64_t> shape, MLMultiArrayDataType dataType)
    : shape_(std::move(shape)), strides_(denseStrides(shape_)), dataType_(dataType) {
    // A shape with a 0 in it still gets one element, so data_ points at real storage. The
    // parentheses after new float[] set the elements to zero.
    const int64_t n = std::max<int64_t>(count(), 1);
    auto storage = std::shared_ptr<float[]>(new float[static_cast<size_t>(n)]());
    data_ = storage.get();
    // Shares ownership with storage, so the array is deleted correctly when the last owner goes,
    // although the type is now void.
    owner_ = std::shared_ptr<void>(storage, storage.get());
}

// Wraps existing memory without copying it; owner is what keeps it alive. The strides count
// elements, may leave gaps between rows, and are not checked against the shape here.
MLMultiArray::MLMultiArray(std::shared_ptr<void> owner, void* data, std::vector<int64_t> shape,
                           std::vector<int64_t> strides, MLMultiArrayDataType dataType)
    : owner_(std::move(owner)),
      data_(data),
      shape_(std::move(shape)),
      strides_(std::move(strides)),
      dataType_(dataType) {}

// Counts the elements of the shape without padding. An empty shape, a scalar, gives 1, and a 0 in
// any dimension gives 0.
int64_t MLMultiArray::count() const {
    return std::accumulate(shape_.begin(), shape_.end(), int64_t{1}, std::multiplies<int64_t>());
}

// The comparison is exact: shape {1, 4} with strides {8, 1} is not dense, since {4, 1} is
// expected, and prediction packs it although its four values already lie together.
bool MLMultiArray::isDense() const { return strides_ == denseStrides(shape_); }

std::vector<std::string> MLDictionaryFeatureProvider::featureNames() const {
    std::vector<std::string> names;
    for (const auto& [name, value] : features_) names.push_back(name);
    return names;
}

// The pointer leads into features_, so it must not be used once the provider is gone.
const MLMultiArray* MLDictionaryFeatureProvider::featureValue(const std::string& name) const {
    const auto it = features_.find(name);
    return it == features_.end() ? nullptr : &it->second;
}

namespace {

// fits depends on the exact word "float". A type without a case keeps its number, so that messages
// can still show it.
std::string elementTypeName(ONNXTensorElementDataType type) {
    switch (type) {
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
            return "float";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
            return "float16";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
            return "double";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
            return "int64";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
            return "int32";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
            return "int8";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
            return "uint8";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
            return "bool";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING:
            return "string";
        default:
            return "type " + std::to_string(static_cast<int>(type));
    }
}

TensorDescription describeValue(std::string name, const Ort::TypeInfo& info) {
    TensorDescription d;
    d.name = std::move(name);
    switch (info.GetONNXType()) {
        case ONNX_TYPE_TENSOR: {
            const auto tensor = info.GetTensorTypeAndShapeInfo();
            d.elementType = elementTypeName(tensor.GetElementType());
            d.shape = tensor.GetShape();
            std::vector<const char*> symbolic(d.shape.size(), nullptr);
            tensor.GetSymbolicDimensions(symbolic.data(), symbolic.size());
            // labels gets one entry per dimension, because describe uses the same index for both
            // lists. The shape {-1, 80} with a first dimension named batch gets "batch" and an
            // empty label.
            for (size_t i = 0; i < d.shape.size(); ++i) {
                if (d.shape[i] >= 0) {
                    d.labels.emplace_back();
                } else {
                    d.labels.emplace_back(symbolic[i] != nullptr && symbolic[i][0] != '\0' ? symbolic[i]
                                                                                           : "?");
                }
            }
            break;
        }
        case ONNX_TYPE_SEQUENCE:
            d.elementType = "sequence";
            break;
        case ONNX_TYPE_MAP:
            d.elementType = "map";
            break;
        default:
            d.elementType = "other";
            break;
    }
    return d;
}

// A wanted dimension made of digits is a fixed size; other text matches any size, and so does a
// negative size in the model. With 1, 80 and T wanted, {1, 80, -1} and {-1, 80, 100} fit, while
// {1, 64, -1} does not.
bool fits(const TensorDescription& found, const TensorForm& form) {
    if (found.elementType != "float" || found.shape.size() != form.dims.size()) return false;
    for (size_t i = 0; i < form.dims.size(); ++i) {
        const std::string& want = form.dims[i];
        const bool fixed = !want.empty() &&
                           std::all_of(want.begin(), want.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (fixed && found.shape[i] >= 0 && found.shape[i] != std::stoll(want)) return false;
    }
    return true;
}

std::string listed(const std::vector<TensorDescription>& values) {
    if (values.empty()) return "none";
    std::string text;
    for (const auto& v : values) text += (text.empty() ? "" : ", ") + v.describe();
    return text;
}

}  // namespace

std::string TensorDescription::describe() const {
    if (elementType == "sequence" || elementType == "map" || elementType == "other")
        return name + " " + elementType;
    std::string text = name + " " + elementType + " [";
    for (size_t i = 0; i < shape.size(); ++i) {
        text += i == 0 ? "" : ", ";
        // A negative size is shown by its label, as in "x float [batch, 80]".
        text += shape[i] >= 0 ? std::to_string(shape[i]) : labels[i];
    }
    return text + "]";
}

std::shared_ptr<MLModel> MLModel::load(const std::string& filePath,
                                       const MLModelConfiguration& configuration) {
    // With ec the test does not throw by itself, so a missing file and a directory end in the same
    // MLModelError.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(filePath, ec)) throw MLModelError("No model file at " + filePath);
    std::shared_ptr<MLModel> model(new MLModel());
    try {
        Ort::SessionOptions options;
        options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
        // A value of 0 or less leaves the thread count to ONNX Runtime.
        if (configuration.intraOpThreads > 0) options.SetIntraOpNumThreads(configuration.intraOpThreads);
        model->session_ = std::make_unique<Ort::Session>(env(), filePath.c_str(), options);
        Ort::AllocatorWithDefaultOptions allocator;
        for (size_t i = 0; i < model->session_->GetInputCount(); ++i) {
            // The name is copied into a std::string within this statement, before the allocated
            // text is freed.
            model->inputs_.push_back(describeValue(model->session_->GetInputNameAllocated(i, allocator).get(),
                                                   model->session_->GetInputTypeInfo(i)));
        }
        for (size_t i = 0; i < model->session_->GetOutputCount(); ++i) {
            model->outputs_.push_back(
                describeValue(model->session_->GetOutputNameAllocated(i, allocator).get(),
                              model->session_->GetOutputTypeInfo(i)));
        }
    } catch (const Ort::Exception& e) {
        throw MLModelError("Failed to load model " + filePath + ": " + e.what());
    }
    return model;
}

void MLModel::checkForm(const ModelForm& form, const std::string& label) const {
    // The counts are tested first, so index 0 exists when fits is called.
    if (inputs_.size() == 1 && outputs_.size() == 1 && fits(inputs_[0], form.input) &&
        fits(outputs_[0], form.output)) {
        return;
    }
    throw MLModelError("Model " + label + " has another form: expected one input " + form.input.describe() +
                       " and one output " + form.output.describe() + ", found inputs " + listed(inputs_) +
                       " and outputs " + listed(outputs_));
}

MLModel::~MLModel() = default;

// Parallel runs add their full times, so the sum can exceed the time that has passed.
double MLModel::totalInferenceSeconds() { return static_cast<double>(INFERENCE_NANOS.load()) / 1e9; }

std::unique_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& inputs) const {
    try {
        const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        std::vector<Ort::Value> values;
        // The tensors point into these buffers or into the caller's arrays without copying, so
        // both must stay in place until Run returns.
        std::vector<std::vector<float>> packed;  // dense copies of padded inputs
        packed.reserve(inputs_.size());
        std::vector<const char*> inNames;
        // Goes by the model's inputs, so additional features in the provider are ignored.
        for (const auto& input : inputs_) {
            const std::string& name = input.name;
            const MLMultiArray* array = inputs.featureValue(name);
            if (array == nullptr) throw MLModelError("Missing model input \"" + name + "\"");
            if (array->dataType() != MLMultiArrayDataType::float32) {
                throw MLModelError("Model input \"" + name + "\" must hold 32-bit floats");
            }
            float* data = array->floats();
            const int64_t n = array->count();
            if (!array->isDense()) {
                // ONNX Runtime takes dense tensors only: pack the padded rows.
                auto& dense = packed.emplace_back(static_cast<size_t>(n));
                const auto& shape = array->shape();
                const auto& strides = array->strides();
                // Runs of inner elements are copied whole, so the last stride must be 1. An inner
                // size of 0 gives no rows and avoids a division by zero.
                const int64_t inner = shape.back();
                const int64_t rows = inner == 0 ? 0 : n / inner;
                for (int64_t r = 0; r < rows; ++r) {
                    int64_t offset = 0, rest = r;
                    // Splits the row number into indexes, last dimension first. For shape {2, 3,
                    // 4} with strides {32, 8, 1}, row 4 has index 1 in both outer dimensions, so
                    // offset is 8 + 32 = 40, and its four values go to dense[16] onwards.
                    for (size_t d = shape.size() - 1; d-- > 0;) {
                        offset += (rest % shape[d]) * strides[d];
                        rest /= shape[d];
                    }
                    std::copy_n(data + offset, inner, dense.data() + r * inner);
                }
                data = dense.data();
            }
            values.push_back(Ort::Value::CreateTensor<float>(memory, data, static_cast<size_t>(n),
                                                             array->shape().data(), array->shape().size()));
            inNames.push_back(name.c_str());
        }
        std::vector<const char*> outNames;
        // Requests the outputs in the order of outputs_, so outputs[i] below belongs to
        // outputs_[i].
        for (const auto& output : outputs_) outNames.push_back(output.name.c_str());

        // Times Run alone: packing and copying stay out, and a Run that throws adds nothing.
        const auto started = std::chrono::steady_clock::now();
        auto outputs = session_->Run(Ort::RunOptions{nullptr}, inNames.data(), values.data(), values.size(),
                                     outNames.data(), outNames.size());
        INFERENCE_NANOS +=
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started)
                .count();

        std::map<std::string, MLMultiArray> features;
        for (size_t i = 0; i < outputs.size(); ++i) {
            // Outputs that are not float tensors are left out, so featureValue returns null for
            // their names.
            if (!outputs[i].IsTensor()) continue;
            const auto info = outputs[i].GetTensorTypeAndShapeInfo();
            if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) continue;
            // The values are copied because the ONNX Runtime outputs are destroyed on return.
            MLMultiArray array(info.GetShape());
            std::copy_n(outputs[i].GetTensorData<float>(), info.GetElementCount(), array.floats());
            features.emplace(outputs_[i].name, std::move(array));
        }
        return std::make_unique<MLDictionaryFeatureProvider>(std::move(features));
    } catch (const Ort::Exception& e) {
        throw MLModelError(std::string("Prediction failed: ") + e.what());
    }
}

}  // namespace mirelkast
