#include "ml/onnx_env.hpp"

namespace qv::ml {

Ort::Env& ort_env() {
    // Never destroyed: sessions held in process-wide slots may outlive static destruction order.
    static Ort::Env* env = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "quorvantelix");
    return *env;
}

}  // namespace qv::ml
