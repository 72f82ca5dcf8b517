#pragma once
// The built-in local AI's fixed model catalogue and its two chat templates. Nothing here has state,
// blocks or touches the disk.
//
// - get_available_models(): the five entries in their fixed order, as a fresh copy on every call.
// - get_model_by_name(): exact, case-sensitive lookup ("Gemma3:1b" is not "gemma3:1b").
// - get_model_path(app_data_dir, name): app_data_dir/models/summary/<gguf_file>, whether or not it
//   exists; "Unknown model: <name>" otherwise.
// - format_prompt(template, system, user): the template with the system prompt inserted unchanged and
//   the user prompt with its chat control markers broken apart, so a transcript cannot open or close
//   a turn; "Unknown template: <id>" for any other template id.
//
// A download_url is always on the default hosting base (https://huggingface.co), at a pinned revision
// of its repository whose file has the entry's file_bytes and sha256: completion receipts record it,
// so it must never change with the environment. Requests may go to a mirror instead
// (see model_request_url).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.hpp"

namespace qv::summary::summary_engine {

struct SamplingParams {
    float temperature = 0.0f;
    std::int32_t top_k = 0;
    float top_p = 0.0f;
    float presence_penalty = 0.0f;
    float frequency_penalty = 0.0f;
    float repeat_penalty = 0.0f;
    std::int32_t penalty_last_n = 0;
    std::vector<std::string> stop_tokens;
};

struct ModelDef {
    std::string name;
    std::string display_name;
    std::string gguf_file;
    std::string prompt_template;  // "qwen3.5_nonthinking" or "gemma3"
    std::string download_url;
    SamplingParams sampling;
    std::string description;
    std::uint64_t size_mb = 0;
    std::uint32_t context_size = 0;
    std::uint64_t file_bytes = 0;  // the exact length of the file at download_url
    std::string sha256;            // its SHA-256, lower-case hex
};

inline constexpr const char* QWEN_TEMPLATE = "qwen3.5_nonthinking";
inline constexpr const char* GEMMA_TEMPLATE = "gemma3";

std::vector<ModelDef> get_available_models();
std::optional<ModelDef> get_model_by_name(std::string_view name);
qv::expected<std::filesystem::path, std::string> get_model_path(const std::filesystem::path& app_data_dir,
                                                                std::string_view name);
qv::expected<std::string, std::string> format_prompt(std::string_view template_id,
                                                     std::string_view system_prompt,
                                                     std::string_view user_prompt);

// The address a request for `download_url` goes to: the same path on hub_endpoint() (HF_ENDPOINT when
// set). An address off the default base is requested unchanged.
std::string model_request_url(std::string_view download_url);

}  // namespace qv::summary::summary_engine
