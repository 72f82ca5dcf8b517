#pragma once
// How many tokens of context an Ollama model accepts, from the server's model details
// (`/api/show`): the model information, else the model file's `num_ctx`, else a table of model
// families, else 4000. Answers are cached per model and endpoint for a lifetime.
//
// The cache key is the model name, "::" and the endpoint exactly as passed ("default" for none):
// no normalising, so a trailing "/" makes another key. An entry is fresh while younger than the
// lifetime; a stale one stays until a successful lookup replaces it. Errors are never stored.
// The lock is held only to read or write the map, never across the request; two lookups that miss
// at once both ask the server and the later store wins.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "summary/model_list.hpp"
#include "summary/ollama/ollama.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

namespace qv::summary::ollama {

inline constexpr const char* METADATA_LOG_TARGET = "app_lib::ollama::metadata";
inline constexpr std::uint64_t DEFAULT_CONTEXT_SIZE = 4000;

struct ModelMetadata {
    std::string name;
    std::string family;
    std::string parameter_size;  // as the server reports it, or "unknown"
    std::uint64_t context_size = DEFAULT_CONTEXT_SIZE;
    bool operator==(const ModelMetadata&) const = default;
};

// The family table's context size for the first family name found in the lower-cased text.
std::uint64_t family_default_context(std::string_view text);

// Looks for `<family>.context_length`, `<family>.context_size`, `context_length`, `context_size`
// holding a non-negative integer; 4000 when none does (or the map is empty).
std::uint64_t extract_context_from_model_info(const Json& model_info, std::string_view family);

// The first `PARAMETER <ws> num_ctx <ws> <digits>` in the text, 4000 when there is none or the
// number does not fit 64 bits.
std::uint64_t parse_num_ctx_from_modelfile(std::string_view modelfile);

ModelMetadata get_fallback_metadata(const std::string& model_name);

// One `/api/show` request, no cache. A non-2xx reply is the fallback metadata, not an error.
expected<ModelMetadata, std::string> fetch_model_info(const std::string& model_name,
                                                      const std::optional<std::string>& endpoint,
                                                      const OllamaConfig& config);

class ModelMetadataCache {
public:
    explicit ModelMetadataCache(std::chrono::nanoseconds lifetime, OllamaConfig config = {},
                                SteadyClock now = steady_clock_now());

    expected<ModelMetadata, std::string> get_or_fetch(const std::string& model_name,
                                                      const std::optional<std::string>& endpoint);

private:
    struct CacheEntry {
        ModelMetadata metadata;
        std::chrono::steady_clock::time_point stored;
    };
    std::chrono::nanoseconds lifetime_;
    OllamaConfig config_;
    SteadyClock now_;
    std::shared_mutex mutex_;  // guards entries_
    std::map<std::string, CacheEntry> entries_;
};

// `get_ollama_model_context`: the context size, 4000 on any error.
std::uint64_t get_ollama_model_context(ModelMetadataCache& cache, const std::string& model_name,
                                       const std::optional<std::string>& endpoint);

}  // namespace qv::summary::ollama
