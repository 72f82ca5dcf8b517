#pragma once
// WhisperBackend: the few whisper.cpp calls the engine makes, behind one interface so tests can
// script them. The engine builds the library's own parameter records (whisper_context_params,
// whisper_full_params) and hands them over unchanged; the backend only calls the library.
//
//   auto backend = qv::whisper_engine::whisper_cpp_backend();
//   auto context = backend->init_from_file(path, whisper_context_default_params());
//   auto segments = backend->full_with_state(**context, params, samples);  // a fresh state per call
//
// A Context is shared: the engine holds one reference, every running decoding another, so a model
// unloaded during a decoding is freed when that decoding ends. Decodings on one Context may run at
// the same time (each has its own state). Errors carry the library's own words.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/expected.hpp"
#include "whisper.h"

namespace qv::whisper_engine {

// The log target of every line the library writes.
inline constexpr const char* LIBRARY_LOG_TARGET = "whisper_cpp";

// The texts of a decoding's segments in order; none for a segment whose text could not be read.
using SegmentTexts = std::vector<std::optional<std::string>>;

class WhisperBackend {
public:
    // A loaded model (the library's context).
    class Context {
    public:
        virtual ~Context() = default;
    };

    virtual ~WhisperBackend() = default;

    // Reads the whole model file.
    virtual qv::expected<std::shared_ptr<Context>, std::string> init_from_file(
        const std::string& path, const whisper_context_params& params) = 0;

    // Creates a decoding state from `context`, runs the full decoding over 16 kHz mono samples on it,
    // reads every segment's text and frees the state.
    virtual qv::expected<SegmentTexts, std::string> full_with_state(Context& context,
                                                                    const whisper_full_params& params,
                                                                    std::span<const float> samples) = 0;
};

// What the linked library computes on: the names of ggml's registered back ends, joined by ", "
// ("CPU" on a CPU-only build), and whether one of their devices is a GPU.
struct ComputeBackends {
    std::string names;
    bool gpu = false;
};
ComputeBackends compute_backends();

// The real library. Installs the library's log bridge before its first call.
std::shared_ptr<WhisperBackend> whisper_cpp_backend();

// Sends every line the library (and ggml) logs to the project's logger under LIBRARY_LOG_TARGET:
// debug and info lines at debug level, warnings and errors at theirs; nothing goes to standard error
// directly. Idempotent; the first call installs it.
void install_library_log();

}  // namespace qv::whisper_engine
