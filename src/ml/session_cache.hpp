#pragma once
// ONNX Runtime sessions over model files that open fast on every load after the first.
//
// The first load of a model file saves its graph, optimised, beside the original, with a key file
// ("<file>.optimized.json") that names the source's size and modification time, the runtime version
// and the optimisation level it was made with. Later loads map that copy into memory and use its
// weights where they lie, so creating the session neither parses the original nor copies its
// weights, and unloading gives every page back. A missing, stale or damaged copy is rebuilt; a
// folder that cannot be written only costs speed: the session is then built from the original as
// before.
//
// Making a copy takes several times as long as opening one, and a processor or more all the while:
// a caller that must not wait for it (a recording starting) opens only a copy that is current and
// otherwise the original, and leaves the copy to prepare_cached_copy at a quieter time.
//
// The copy is either the runtime's own format ("<file>.optimized.ort"), or, for a network whose
// weights are also kept in the runtime's repacked form, a graph ("<file>.optimized.onnx") with its
// weights and their repacked forms in one file beside it ("<file>.optimized.onnx.data"). The
// repacked forms suit the processor they were made on, which the key names too.
#include <onnxruntime_cxx_api.h>

#include <filesystem>
#include <functional>
#include <memory>

namespace qv::ml {

// What becomes of a network's constant weights.
enum class WeightPacking {
    // Repacked into private heap copies when the session is created: worth it for a small network
    // run many times per input.
    OnLoad,
    // Used as the runtime's own format stores them: nothing is copied, at some cost in speed.
    None,
    // Repacked once, when the copy is made, and stored in it: the speed of repacked weights without
    // their heap copies, for a large network; the copy holds the weights twice on disk.
    InCopy,
};

struct CachedSessionRequest {
    std::filesystem::path model;
    // The caller's session options (execution provider, optimisation level, execution mode); applied
    // to every session built here.
    std::function<void(Ort::SessionOptions&)> configure;
    WeightPacking packing = WeightPacking::OnLoad;
    // When false, a missing or stale copy is not made here: the session is built from the original,
    // and a copy that is current by its key but cannot be opened loses its key (it is then missing).
    bool make_copy = true;
};

// Where the optimised copy of `model` (its graph, and for WeightPacking::InCopy its weights) and its
// key live.
std::filesystem::path optimized_copy_path(const std::filesystem::path& model,
                                          WeightPacking packing = WeightPacking::OnLoad);
std::filesystem::path optimized_weights_path(const std::filesystem::path& model);
std::filesystem::path optimized_key_path(const std::filesystem::path& model);

// Throws Ort::Exception when not even the original can be opened.
std::unique_ptr<Ort::Session> create_cached_session(const CachedSessionRequest& request);

// Whether the copy of request.model matches its key and the key the source (no session is built).
bool cached_copy_is_current(const CachedSessionRequest& request);

// Makes the copy unless it is current (request.make_copy is not consulted); true when a current copy
// is in place afterwards. The copy is written under temporary names and renamed into place, its key
// last, so a session never opens half of one.
bool prepare_cached_copy(const CachedSessionRequest& request);

}  // namespace qv::ml
