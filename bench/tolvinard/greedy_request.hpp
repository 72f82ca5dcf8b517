#pragma once
// One greedy "generate" request of tolvinard's protocol, with every sampling setting neutral, as the
// tolvinard benchmarks send it.
#include <nlohmann/json.hpp>
#include <string>

inline nlohmann::json greedy_generate_request(const std::string& prompt, int max_tokens, int context_size,
                                              const std::string& model_path) {
    return {{"type", "generate"},
            {"prompt", prompt},
            {"max_tokens", max_tokens},
            {"context_size", context_size},
            {"model_path", model_path},
            {"temperature", 0.0},
            {"top_k", 0},
            {"top_p", 1.0},
            {"presence_penalty", 0.0},
            {"frequency_penalty", 0.0},
            {"repeat_penalty", 1.0},
            {"penalty_last_n", 0},
            {"stop_tokens", nlohmann::json::array()}};
}
