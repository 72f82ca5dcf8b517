#pragma once
// Where ONNX Runtime keeps its telemetry (a device id and queued events) under the test home. Both
// programs switch it off, so nothing may appear there after they ran their models.
#include <filesystem>

#include "support/test_env.hpp"

namespace qv::test {

inline std::filesystem::path onnx_runtime_telemetry_folder() {
    return test_home() / ".cache" / "Microsoft" / "DeveloperTools" / ".onnxruntime";
}

}  // namespace qv::test
