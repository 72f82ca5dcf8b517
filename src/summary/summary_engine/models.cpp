#include "summary/summary_engine/models.hpp"

#include <fmt/format.h>

#include "util/model_hosting.hpp"

namespace qv::summary::summary_engine {
namespace {

// Every file is pinned to one revision of its repository, with its exact length and SHA-256: a
// download is checked against both before it is used. Receipts record the full address, so these
// never change for a published revision.
struct Hosted {
    const char* repository;  // owner/name
    const char* revision;    // commit
    const char* file;
    std::uint64_t bytes;
    const char* sha256;
};

constexpr Hosted QWEN_9B{"unsloth/Qwen3.5-9B-GGUF", "3885219b6810b007914f3a7950a8d1b469d598a5",
                         "Qwen3.5-9B-Q4_K_M.gguf", 5'680'522'464,
                         "03b74727a860a56338e042c4420bb3f04b2fec5734175f4cb9fa853daf52b7e8"};
constexpr Hosted QWEN_2B{"unsloth/Qwen3.5-2B-GGUF", "f6d5376be1edb4d416d56da11e5397a961aca8ae",
                         "Qwen3.5-2B-Q4_K_M.gguf", 1'280'835'840,
                         "aaf42c8b7c3cab2bf3d69c355048d4a0ee9973d48f16c731c0520ee914699223"};
constexpr Hosted QWEN_4B{"unsloth/Qwen3.5-4B-GGUF", "e87f176479d0855a907a41277aca2f8ee7a09523",
                         "Qwen3.5-4B-Q4_K_M.gguf", 2'740'937'888,
                         "00fe7986ff5f6b463e62455821146049db6f9313603938a70800d1fb69ef11a4"};
constexpr Hosted GEMMA_4B{"bartowski/google_gemma-3-4b-it-GGUF", "71506238f970075ca85125cd749c28b1b0eee84e",
                          "google_gemma-3-4b-it-Q4_K_M.gguf", 2'489'758'112,
                          "4996030242583a40aa151ff93f49ed787ac8c25e4120c3ae4588b2e2a7d1ae94"};
constexpr Hosted GEMMA_1B{"bartowski/google_gemma-3-1b-it-GGUF", "116f76234503685a98f572982177b11d44ec8ff1",
                          "google_gemma-3-1b-it-Q8_0.gguf", 1'069'306'624,
                          "375e12a4a18929a641f9744b060d4a7cf4e279530750555828ec0c117870bc96"};

std::string url_of(const Hosted& h) {
    return fmt::format("{}/{}/resolve/{}/{}", qv::hosting::DEFAULT_BASE, h.repository, h.revision, h.file);
}

ModelDef entry(const char* name, const char* display_name, const char* gguf_file, const char* prompt_template,
               const Hosted& hosted, SamplingParams sampling, const char* description, std::uint64_t size_mb) {
    return {name,    display_name,    gguf_file,        prompt_template, url_of(hosted), std::move(sampling),
            description, size_mb, 32768, hosted.bytes, hosted.sha256};
}

SamplingParams qwen_sampling() { return {0.0f, 20, 0.8f, 0.3f, 0.0f, 1.05f, 256, {"<|im_end|>"}}; }

SamplingParams gemma_sampling() { return {1.0f, 64, 0.95f, 0.0f, 0.0f, 1.0f, 0, {"<end_of_turn>"}}; }

constexpr std::string_view QWEN_TEXT =
    "<|im_start|>system\n{system_prompt}<|im_end|>\n<|im_start|>user\n{user_prompt}<|im_end|>\n"
    "<|im_start|>assistant\n<think>\n\n</think>\n\n";
constexpr std::string_view GEMMA_TEXT =
    "<start_of_turn>user\n{system_prompt}<end_of_turn>\n<start_of_turn>user\n{user_prompt}<end_of_turn>\n"
    "<start_of_turn>model\n";

// Applied to the user prompt, in this order.
constexpr std::pair<std::string_view, std::string_view> NEUTRALISED_MARKERS[] = {
    {"<|im_start|>", "< |im_start| >"},
    {"<|im_end|>", "< |im_end| >"},
    {"<start_of_turn>", "< start_of_turn >"},
    {"<end_of_turn>", "< end_of_turn >"},
    {"<think>", "< think >"},
    {"</think>", "< /think >"},
};

// Every non-overlapping occurrence, left to right; the replacement is never searched again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (std::size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
        out.append(text.substr(pos, hit - pos));
        out.append(to);
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace

std::vector<ModelDef> get_available_models() {
    return {
        entry("qwen3.5:9b", "Qwen 3.5 9B (Premium)", "Qwen3.5-9B-Q4_K_M.gguf", QWEN_TEMPLATE, QWEN_9B,
              qwen_sampling(),
              "Premium Qwen 3.5 model: noticeably better translation fidelity and summaries. Needs ~7GB RAM; "
              "recommended on 24GB+ machines.",
              5417),
        entry("qwen3.5:2b", "Qwen 3.5 2B (Balanced)", "Qwen3.5-2B-Q4_K_M.gguf", QWEN_TEMPLATE, QWEN_2B,
              qwen_sampling(),
              "Balanced Qwen 3.5 model for built-in summaries. Higher quality with modest local requirements.",
              1221),
        entry("qwen3.5:4b", "Qwen 3.5 4B (High Quality)", "Qwen3.5-4B-Q4_K_M.gguf", QWEN_TEMPLATE, QWEN_4B,
              qwen_sampling(),
              "High-quality Qwen 3.5 model for built-in summaries. Best local Qwen option in the current lineup.",
              2614),
        entry("gemma3:4b", "Gemma 3 4B (Balanced)", "gemma-3-4b-it-Q4_K_M.gguf", GEMMA_TEMPLATE, GEMMA_4B,
              gemma_sampling(), "Balanced model. Great quality/speed trade-off. Requires ~3.5GB RAM.", 2374),
        entry("gemma3:1b", "Gemma 3 1B (Fast)", "gemma-3-1b-it-Q8_0.gguf", GEMMA_TEMPLATE, GEMMA_1B,
              gemma_sampling(), "Fastest model. Runs on any hardware with ~1GB RAM. Good for quick summaries.",
              1019),
    };
}

std::optional<ModelDef> get_model_by_name(std::string_view name) {
    for (auto& model : get_available_models())
        if (model.name == name) return std::move(model);
    return std::nullopt;
}

qv::expected<std::filesystem::path, std::string> get_model_path(const std::filesystem::path& app_data_dir,
                                                                std::string_view name) {
    auto model = get_model_by_name(name);
    if (!model) return qv::unexpected(fmt::format("Unknown model: {}", name));
    return app_data_dir / "models" / "summary" / model->gguf_file;
}

qv::expected<std::string, std::string> format_prompt(std::string_view template_id,
                                                     std::string_view system_prompt,
                                                     std::string_view user_prompt) {
    std::string_view text;
    if (template_id == QWEN_TEMPLATE)
        text = QWEN_TEXT;
    else if (template_id == GEMMA_TEMPLATE)
        text = GEMMA_TEXT;
    else
        return qv::unexpected(fmt::format("Unknown template: {}", template_id));
    std::string user(user_prompt);
    for (const auto& [marker, replacement] : NEUTRALISED_MARKERS)
        user = replace_all(user, marker, replacement);
    // The user prompt goes in last: a "{system_prompt}" it carries stays literal text.
    return replace_all(replace_all(text, "{system_prompt}", system_prompt), "{user_prompt}", user);
}

std::string model_request_url(std::string_view download_url) {
    const std::string_view base = qv::hosting::DEFAULT_BASE;
    if (download_url.substr(0, base.size()) != base || download_url.size() == base.size() ||
        download_url[base.size()] != '/')
        return std::string(download_url);
    return qv::hosting::hub_endpoint() + std::string(download_url.substr(base.size()));
}

}  // namespace qv::summary::summary_engine
