#pragma once
// The one ONNX Runtime environment of the process. Every session (voice activity, the recognition
// engines) is created against it; it is built on first use and lives until the process exits.
#include <onnxruntime_cxx_api.h>

namespace qv::ml {

// Thread-safe; the first call creates the environment (logging at warning level under "quorvantelix").
Ort::Env& ort_env();

}  // namespace qv::ml
