#include "ml/onnx_env.hpp"

#include <cstdlib>

namespace qv::ml {

void disable_onnx_telemetry() { ::setenv("ORT_DISABLE_TELEMETRY", "1", 1); }

Ort::Env& ort_env() {
    // Never destroyed: sessions held in process-wide slots may outlive static destruction order.
    static Ort::Env* env = [] {
        auto* made = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "quorvantelix");
        made->DisableTelemetryEvents();
        return made;
    }();
    return *env;
}

}  // namespace qv::ml
