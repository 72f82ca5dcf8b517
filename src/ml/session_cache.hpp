#pragma once
// ONNX Runtime sessions over model files that open fast on every load after the first.
//
// The first load of a model file saves its graph, optimised, in the runtime's own format beside the
// original ("<file>.optimized.ort"), with a key file ("<file>.optimized.json") that names the
// source's size and modification time, the runtime version and the optimisation level it was made
// with. Later loads map that copy into memory and use its weights where they lie, so creating the
// session neither parses the original nor copies its weights, and unloading gives every page back.
// A missing, stale or damaged copy is rebuilt; a folder that cannot be written only costs speed:
// the session is then built from the original as before.
#include <onnxruntime_cxx_api.h>

#include <filesystem>
#include <functional>
#include <memory>

namespace qv::ml {

struct CachedSessionRequest {
    std::filesystem::path model;
    // The caller's session options (execution provider, optimisation level, execution mode); applied
    // to every session built here.
    std::function<void(Ort::SessionOptions&)> configure;
    // Whether the runtime may repack constant weights into private heap copies when the session is
    // created. Worth it for a network run many times per input; a network run once per input loses
    // little without it and then loads without copying its weights.
    bool prepack_weights = true;
};

// Where the optimised copy of `model` and its key live.
std::filesystem::path optimized_copy_path(const std::filesystem::path& model);
std::filesystem::path optimized_key_path(const std::filesystem::path& model);

// Throws Ort::Exception when not even the original can be opened.
std::unique_ptr<Ort::Session> create_cached_session(const CachedSessionRequest& request);

}  // namespace qv::ml
