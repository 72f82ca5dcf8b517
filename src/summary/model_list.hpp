#pragma once
// What the cloud model-list commands share: the five-minute list cache, the keyed GET that never
// lets a redirect carry the key to another origin, and the one algorithm the OpenAI, Anthropic and
// Groq lists run (no key, cache, fetch, parse, filter, fallback), which never fails.
//
//   auto models = summary::list_models<OpenAIModel>(
//       {.provider = "OpenAI", .url = hosts.openai + "/v1/models", .headers = {...}},
//       api_key, cache, clock, limit, openai::parse_models, openai::get_fallback_models);
//
// The cache holds the last list fetched successfully with the instant it was stored; a list whose
// age in whole seconds is 300 or more is no longer answered but stays until a newer one replaces
// it. Its lock is held only to copy a list out or to replace it, never across a request. The key
// is not part of the cache and is never logged.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/expected.hpp"
#include "util/http_client.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace qv::summary {

inline constexpr const char* MODEL_LIST_LOG_TARGET = "app_lib::summary::model_list";

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
SteadyClock steady_clock_now();

inline constexpr std::chrono::seconds MODEL_LIST_CACHE_LIFETIME{300};

template <class Model>
class ModelListCache {
public:
    // A copy of the stored list while it is younger than the lifetime at `now`.
    std::optional<std::vector<Model>> fresh(std::chrono::steady_clock::time_point now) const {
        std::shared_lock lock(mutex_);
        if (!entry_) return std::nullopt;
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - entry_->second);
        if (age >= MODEL_LIST_CACHE_LIFETIME) return std::nullopt;
        return entry_->first;
    }
    void store(std::vector<Model> models, std::chrono::steady_clock::time_point now) {
        std::unique_lock lock(mutex_);
        entry_.emplace(std::move(models), now);
    }

private:
    mutable std::shared_mutex mutex_;  // guards entry_
    std::optional<std::pair<std::vector<Model>, std::chrono::steady_clock::time_point>> entry_;
};

struct ListRequest {
    std::string provider;  // "OpenAI", "Anthropic", "Groq": the name in the log lines
    std::string url;
    http::Headers headers;
};

// The outcome of a keyed GET, each failure already logged with the provider's warning line.
// Redirects (at most 10) are followed only to the same scheme, host and port; `limit` bounds the
// whole exchange, redirects and body included.
std::optional<std::string> fetch_listing(const ListRequest& request, std::chrono::milliseconds limit);

// The trimmed key, or none when it is absent or blank.
std::optional<std::string> usable_key(const std::optional<std::string>& api_key);

// The shared algorithm. `parse` turns the body into the provider's UI records, filtered, or a parse
// error description. A fallback answer is never stored.
template <class Model>
std::vector<Model> list_models(
    const std::string& provider, const std::optional<std::string>& api_key, ModelListCache<Model>& cache,
    const SteadyClock& now, std::chrono::milliseconds limit,
    const std::function<ListRequest(const std::string& key)>& request,
    const std::function<expected<std::vector<Model>, std::string>(std::string_view body)>& parse,
    const std::function<std::vector<Model>()>& fallback) {
    const auto key = usable_key(api_key);
    if (!key) {
        log::info(MODEL_LIST_LOG_TARGET, "No {} API key provided, returning fallback models", provider);
        return fallback();
    }
    if (auto cached = cache.fresh(now())) {
        log::info(MODEL_LIST_LOG_TARGET, "Returning cached {} models ({} models)", provider, cached->size());
        return std::move(*cached);
    }
    log::info(MODEL_LIST_LOG_TARGET, "Fetching {} models from API...", provider);
    auto body = fetch_listing(request(*key), limit);
    if (!body) return fallback();
    auto models = parse(*body);
    if (!models) {
        log::warn(MODEL_LIST_LOG_TARGET, "Failed to parse {} response: {}. Using fallback.", provider,
                  models.error());
        return fallback();
    }
    if (models->empty()) {
        log::warn(MODEL_LIST_LOG_TARGET, "No chat models returned from {} API. Using fallback.", provider);
        return fallback();
    }
    log::info(MODEL_LIST_LOG_TARGET, "Fetched {} {} models from API", models->size(), provider);
    cache.store(*models, now());
    return std::move(*models);
}

}  // namespace qv::summary
