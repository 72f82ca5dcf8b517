#pragma once
// The public model-hosting service that model downloads use: https://huggingface.co, unless
// HF_ENDPOINT names another base address (read at each call; trailing slashes dropped).
#include <cstdlib>
#include <string>

namespace qv::hosting {

inline constexpr const char* DEFAULT_BASE = "https://huggingface.co";

inline std::string hub_endpoint() {
    const char* env = std::getenv("HF_ENDPOINT");
    std::string base = env && *env ? env : DEFAULT_BASE;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

}  // namespace qv::hosting
