#pragma once
// The interpreter: everything that turns one sentence into a request to the local language model
// and its reply into a clean translation, plus a background warm-up that loads the model before the
// first sentence needs it. The model runs in the local LLM server, reached only through one
// `Generator` (the built-in generation call in the program, a scripted one in tests).
//
// - The glossary and the model preference are process-wide, each behind its own mutex; a reader
//   sees the old or the new value whole.
// - No operation fails towards its caller: a missing model falls back to another choice, warm-up
//   errors are logged and forgotten.
// - A warm-up for one (data directory, model) pair never runs twice at once, and the pair is
//   released on every path.
//
//   set_glossary(settings.vocabulary);
//   const auto model = select_translation_model(data_dir);
//   auto reply = generator.generate({data_dir, model, build_system_prompt("fr", "en"),
//                                    build_user_prompt(sentence, context), TRANSLATION_MAX_TOKENS,
//                                    translation_sampling()});
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rt/executor.hpp"
#include "summary/summary_engine/client.hpp"
#include "summary/summary_engine/models.hpp"
#include "util/expected.hpp"

namespace qv::translation::engine {

using summary::summary_engine::SamplingParams;

inline constexpr std::int32_t TRANSLATION_MAX_TOKENS = 512;
inline constexpr std::int32_t WARMUP_MAX_TOKENS = 16;
inline constexpr std::size_t MAX_GLOSSARY_TERMS = 40;

// The translation models, largest first.
inline constexpr const char* TRANSLATION_MODELS[] = {"qwen3.5:9b", "qwen3.5:4b", "qwen3.5:2b"};
inline constexpr const char* FALLBACK_MODEL = "qwen3.5:4b";

struct GenerationRequest {
    std::filesystem::path data_dir;
    std::string model;
    std::string system;
    std::string user;
    std::int32_t max_tokens = TRANSLATION_MAX_TOKENS;
    SamplingParams sampling;
};

// One-shot generations on the local LLM server.
class Generator {
public:
    virtual ~Generator() = default;
    virtual expected<std::string, std::string> generate(const GenerationRequest& request) = 0;
    // True when the server runs exactly this model's file (which refreshes its idle timer).
    virtual expected<bool, std::string> refresh_model_if_active(const std::filesystem::path& data_dir,
                                                                const std::string& model) = 0;
};

// The built-in generation call on a server manager holder (the program's by default).
std::shared_ptr<Generator> builtin_generator(
    summary::summary_engine::SidecarHolder& holder = summary::summary_engine::SIDECAR_MANAGER);

void set_glossary(std::string_view vocabulary);
std::string glossary();
void set_translation_model_preference(std::string_view preference);
std::string select_translation_model(const std::filesystem::path& data_dir);
// Whether the model select_translation_model chooses is on disk (none is until one is downloaded).
bool translation_model_on_disk(const std::filesystem::path& data_dir);

SamplingParams translation_sampling();
std::string lang_name(std::string_view code);

std::string build_system_prompt(std::string_view source, std::string_view target);
std::string build_user_prompt(std::string_view sentence, const std::vector<std::string>& context);
std::string build_retry_system_prompt(std::string_view source, std::string_view target,
                                      const std::vector<std::string>& missing);
std::string clean_output(std::string_view reply);

// Starts the background warm-up of the selected model when its file exists and no warm-up for the
// same pair is running; returns at once.
void prewarm_translation(std::filesystem::path data_dir,
                         std::shared_ptr<Generator> generator = builtin_generator());
// The same, with the task's handle (empty when nothing was started), for callers that wait for it.
rt::JoinHandle start_translation_warmup(std::filesystem::path data_dir, std::shared_ptr<Generator> generator);

}  // namespace qv::translation::engine
