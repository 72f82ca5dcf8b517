#pragma once
// The one ONNX Runtime environment of the process. Every session (voice activity, the recognition
// engines) is created against it; it is built on first use and lives until the process exits.
#include <onnxruntime_cxx_api.h>

namespace qv::ml {

// Tells ONNX Runtime to keep no telemetry (no device id, no queue of events in the user's cache
// folder). It reads this from the environment when the first environment is made, so call it at
// the start of main, while no other thread reads the environment.
void disable_onnx_telemetry();

// Thread-safe; the first call creates the environment (logging at warning level under "quorvantelix")
// with its telemetry events switched off.
Ort::Env& ort_env();

}  // namespace qv::ml
