#include "Shared/MLModel.hpp"

#include <onnxruntime_cxx_api.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <numeric>

namespace mirelkast {

namespace {

std::atomic<int64_t> INFERENCE_NANOS{0};

Ort::Env& env() {
    static Ort::Env instance = [] {
        Ort::Env made(ORT_LOGGING_LEVEL_ERROR, "mirelkast");
        made.DisableTelemetryEvents();
        return made;
    }();
    return instance;
}

std::vector<int64_t> denseStrides(const std::vector<int64_t>& shape) {
    std::vector<int64_t> strides(shape.size(), 1);
    for (size_t i = shape.size(); i > 1; --i) strides[i - 2] = strides[i - 1] * shape[i - 1];
    return strides;
}

}  // namespace

MLMultiArray::MLMultiArray(std::vector<int64_t> shape, MLMultiArrayDataType dataType)
    : shape_(std::move(shape)), strides_(denseStrides(shape_)), dataType_(dataType) {
    const int64_t n = std::max<int64_t>(count(), 1);
    auto storage = std::shared_ptr<float[]>(new float[static_cast<size_t>(n)]());
    data_ = storage.get();
    owner_ = std::shared_ptr<void>(storage, storage.get());
}

MLMultiArray::MLMultiArray(std::shared_ptr<void> owner, void* data, std::vector<int64_t> shape,
                           std::vector<int64_t> strides, MLMultiArrayDataType dataType)
    : owner_(std::move(owner)),
      data_(data),
      shape_(std::move(shape)),
      strides_(std::move(strides)),
      dataType_(dataType) {}

int64_t MLMultiArray::count() const {
    return std::accumulate(shape_.begin(), shape_.end(), int64_t{1}, std::multiplies<int64_t>());
}

bool MLMultiArray::isDense() const { return strides_ == denseStrides(shape_); }

std::vector<std::string> MLDictionaryFeatureProvider::featureNames() const {
    std::vector<std::string> names;
    for (const auto& [name, value] : features_) names.push_back(name);
    return names;
}

const MLMultiArray* MLDictionaryFeatureProvider::featureValue(const std::string& name) const {
    const auto it = features_.find(name);
    return it == features_.end() ? nullptr : &it->second;
}

std::shared_ptr<MLModel> MLModel::load(const std::string& bundlePath,
                                       const MLModelConfiguration& configuration) {
    const std::filesystem::path file = std::filesystem::path(bundlePath) / "model.onnx";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        throw MLModelFileMissing("No loadable model.onnx in " + bundlePath);
    }
    std::shared_ptr<MLModel> model(new MLModel());
    try {
        Ort::SessionOptions options;
        options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
        if (configuration.intraOpThreads > 0) options.SetIntraOpNumThreads(configuration.intraOpThreads);
        model->session_ = std::make_unique<Ort::Session>(env(), file.c_str(), options);
        Ort::AllocatorWithDefaultOptions allocator;
        for (size_t i = 0; i < model->session_->GetInputCount(); ++i) {
            model->inputNames_.push_back(model->session_->GetInputNameAllocated(i, allocator).get());
        }
        for (size_t i = 0; i < model->session_->GetOutputCount(); ++i) {
            std::string name = model->session_->GetOutputNameAllocated(i, allocator).get();
            const auto info = model->session_->GetOutputTypeInfo(i);
            if (info.GetONNXType() == ONNX_TYPE_TENSOR) {
                model->outputShapes_[name] = info.GetTensorTypeAndShapeInfo().GetShape();
            }
            model->outputNames_.push_back(std::move(name));
        }
    } catch (const Ort::Exception& e) {
        throw MLModelError(std::string("Failed to load model ") + file.string() + ": " + e.what());
    }
    return model;
}

MLModel::~MLModel() = default;

std::vector<int64_t> MLModel::outputShape(const std::string& name) const {
    const auto it = outputShapes_.find(name);
    return it == outputShapes_.end() ? std::vector<int64_t>{} : it->second;
}

double MLModel::totalInferenceSeconds() { return static_cast<double>(INFERENCE_NANOS.load()) / 1e9; }

std::unique_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& inputs) const {
    try {
        const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        std::vector<Ort::Value> values;
        std::vector<std::vector<float>> packed;  // dense copies of padded inputs
        packed.reserve(inputNames_.size());
        std::vector<const char*> inNames;
        for (const auto& name : inputNames_) {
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
                const int64_t inner = shape.back();
                const int64_t rows = inner == 0 ? 0 : n / inner;
                for (int64_t r = 0; r < rows; ++r) {
                    int64_t offset = 0, rest = r;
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
        for (const auto& name : outputNames_) outNames.push_back(name.c_str());

        const auto started = std::chrono::steady_clock::now();
        auto outputs = session_->Run(Ort::RunOptions{nullptr}, inNames.data(), values.data(), values.size(),
                                     outNames.data(), outNames.size());
        INFERENCE_NANOS +=
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started)
                .count();

        std::map<std::string, MLMultiArray> features;
        for (size_t i = 0; i < outputs.size(); ++i) {
            if (!outputs[i].IsTensor()) continue;
            const auto info = outputs[i].GetTensorTypeAndShapeInfo();
            if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) continue;
            MLMultiArray array(info.GetShape());
            std::copy_n(outputs[i].GetTensorData<float>(), info.GetElementCount(), array.floats());
            features.emplace(outputNames_[i], std::move(array));
        }
        return std::make_unique<MLDictionaryFeatureProvider>(std::move(features));
    } catch (const Ort::Exception& e) {
        throw MLModelError(std::string("Prediction failed: ") + e.what());
    }
}

}  // namespace mirelkast
