#pragma once
// The Ollama model management: the model list (over HTTP with retries, else the `ollama` tool for a
// server on this machine), pulls with progress events and deletions.
//
// The endpoint is the user's text, used unchanged: the request path is appended to it directly,
// and none means `OllamaConfig::default_endpoint`. A user name or password in an endpoint is
// written "***" wherever an endpoint appears in a text or a log line.
//
// Every wait is bounded: the list by `list_limit` as a whole (attempts of `attempt_limit`, pauses
// of 300 and 600 ms), the command-line list by `cli_limit` (then the tool is killed), a pull by
// `pull_limit` with its stream and `pull_stall_limit` without a byte, a deletion by `delete_limit`.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/event_emitter.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

namespace qv::summary::ollama {

inline constexpr const char* OLLAMA_LOG_TARGET = "app_lib::ollama::ollama";

struct OllamaConfig {
    std::string default_endpoint = "http://localhost:11434";
    std::string program = "ollama";  // looked up on PATH
    std::chrono::milliseconds list_limit{5000};
    std::chrono::milliseconds attempt_limit{3000};
    std::chrono::milliseconds cli_limit{10000};
    std::chrono::milliseconds pull_limit{600000};
    std::chrono::milliseconds pull_stall_limit{30000};  // a pull's answer or stream without a byte
    std::chrono::milliseconds delete_limit{30000};
    std::chrono::milliseconds show_limit{5000};
};

struct OllamaError {
    enum class Kind { Timeout, Network, InvalidEndpoint, Server, NoModels, Parse };
    Kind kind = Kind::Network;
    std::string detail;

    static OllamaError network(std::string d) { return {Kind::Network, std::move(d)}; }
    static OllamaError server(std::string d) { return {Kind::Server, std::move(d)}; }
    static OllamaError parse(std::string d) { return {Kind::Parse, std::move(d)}; }
    // The user text of the kind, with the detail in place.
    std::string to_string() const;
};

struct OllamaModel {
    std::string name;
    std::string id;
    std::string size;
    std::string modified;
    bool operator==(const OllamaModel&) const = default;
};
void to_json(Json& j, const OllamaModel& m);

// "512 B", "1.0 KB", "1.5 MB", "4.3 GB" (1 KB = 1024 bytes, one decimal).
std::string format_size(std::uint64_t bytes);

// Whether the endpoint denotes this machine: absent or empty, or a URL whose host is localhost,
// an address in 127.0.0.0/8 or ::1.
bool is_localhost_endpoint(const std::optional<std::string>& endpoint);

// The endpoint with any user name or password written "***".
std::string display_endpoint(std::string_view endpoint);

// Reads an `OllamaApiResponse` (`models`, each with the texts `name`, `model`, `modified_at` and
// the unsigned 64-bit `size`) into UI records in the server's order.
expected<std::vector<OllamaModel>, std::string> parse_tags(std::string_view body);

// Reads the table `ollama list` prints (a header line, then name, id, size in two columns and the
// modified time); no model is the no-models error.
expected<std::vector<OllamaModel>, OllamaError> parse_cli_list(std::string_view output);

// Runs `ollama list` (killed after `cli_limit`) and reads its table; the error is the kind's text.
expected<std::vector<OllamaModel>, std::string> get_models_via_cli(const OllamaConfig& config);

struct ListingError {
    std::string text;
    bool deadline_passed = false;  // the text is then the time-out kind's
};

// Up to three listing attempts before `deadline`. A deadline that passes ends the listing with the
// time-out kind; other failures are the kinds' texts ("Failed after 2 retries: ..." after the third).
expected<std::vector<OllamaModel>, ListingError> get_models_via_http_with_retry(
    const std::optional<std::string>& endpoint, const OllamaConfig& config,
    std::chrono::steady_clock::time_point deadline);

// `get_ollama_models`: the list, or the error text.
expected<std::vector<OllamaModel>, std::string> get_ollama_models(const std::optional<std::string>& endpoint,
                                                                  const OllamaConfig& config);

// `delete_ollama_model`.
expected<void, std::string> delete_ollama_model(const std::string& model_name,
                                                const std::optional<std::string>& endpoint,
                                                const OllamaConfig& config);

// The names whose pull is running (`DOWNLOADING_MODELS`). The lock is held for one test-and-insert
// or one removal, never across a request.
class DownloadingModels {
public:
    // Inserts the name; false when it was already there.
    bool try_insert(const std::string& name);
    void remove(const std::string& name);
    bool contains(const std::string& name) const;

private:
    mutable std::shared_mutex mutex_;  // guards names_
    std::set<std::string> names_;
};

inline constexpr const char* DOWNLOAD_PROGRESS_EVENT = "ollama-model-download-progress";
inline constexpr const char* DOWNLOAD_COMPLETE_EVENT = "ollama-model-download-complete";
inline constexpr const char* DOWNLOAD_ERROR_EVENT = "ollama-model-download-error";

// `pull_ollama_model`: answers when the pull has ended.
expected<void, std::string> pull_ollama_model(const std::string& model_name,
                                              const std::optional<std::string>& endpoint,
                                              const OllamaConfig& config, DownloadingModels& downloading,
                                              shell::EventEmitter& events);

}  // namespace qv::summary::ollama
