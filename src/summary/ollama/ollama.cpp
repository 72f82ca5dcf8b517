/*
 * Lists and deletes models on an Ollama server and turns every failure into text for the user.
 * `get_ollama_models` checks the endpoint, then lists over HTTP with retries under one overall
 * deadline, and for a local endpoint falls back to the command-line program. HTTP replies go
 * through `parse_tags` and program output through `parse_cli_list`, both yielding the same
 * `OllamaModel` records. Errors stay typed as `OllamaError` inside the helpers and become strings
 * on the way out, and the retry decision reads those strings. Deletion is a single request with
 * its own limit.
 */
#include "summary/ollama/ollama.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <thread>

#include "summary/ollama/exchange.hpp"
#include "summary/provider_reply.hpp"
#include "util/http.hpp"
#include "util/log.hpp"
#include "util/proc.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace qv::summary::ollama {

namespace {

using Clock = std::chrono::steady_clock;

// The cast truncates toward zero, so with less than a millisecond left the result is 0, which
// callers treat as expired. Past the deadline by a millisecond or more, it is negative.
std::chrono::milliseconds until(Clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

// Returns a reference into one of the arguments, so both must outlive its use.
const std::string& base_of(const std::optional<std::string>& endpoint, const OllamaConfig& config) {
    return endpoint ? *endpoint : config.default_endpoint;
}

// One listing request, bounded by `limit`.
expected<std::vector<OllamaModel>, OllamaError> list_once(const std::string& base,
                                                          std::chrono::milliseconds limit) {
    auto sent = send("GET", base + "/api/tags", std::nullopt, limit);
    if (!sent) {
        switch (sent.error().kind) {
            case SendFailure::Kind::Timeout:
                return unexpected(OllamaError::network("Connection timed out"));
            case SendFailure::Kind::Connect:
                return unexpected(OllamaError::network(fmt::format(
                    "Cannot connect to {}. Please check if the server is running.", display_endpoint(base))));
            case SendFailure::Kind::Stalled:  // no stall bound on these requests
            case SendFailure::Kind::Other:
                break;
        }
        return unexpected(OllamaError::network(sent.error().detail));
    }
    // The message carries the status line, for example "HTTP 404 Not Found: Server returned an
    // error", and `ends_attempts` finds the 404 in it.
    if (!sent->success())
        return unexpected(
            OllamaError::server(fmt::format("HTTP {}: Server returned an error", sent->status())));
    auto body = sent->transfer->read_body();
    if (!body) return unexpected(OllamaError::parse(body.error().detail));
    auto models = parse_tags(*body);
    if (!models) return unexpected(OllamaError::parse(models.error()));
    return std::move(*models);
}

// Works on the rendered message, not on the error kind: a text with "HTTP 404 Not Found" stops the
// retries, while one with "HTTP 500" and no 404 elsewhere lets them go on. Rewording the messages
// in `list_once` or `to_string` can therefore change how often a listing is tried.
bool ends_attempts(const std::string& text) {
    return text.find("Invalid endpoint") != std::string::npos || text.find("404") != std::string::npos;
}

}  // namespace

// Timeout and NoModels have fixed texts and ignore `detail`; the other kinds insert it into their
// sentence.
std::string OllamaError::to_string() const {
    switch (kind) {
        case Kind::Timeout:
            return "Request timed out after 5 seconds. Please check if the Ollama server is running.";
        case Kind::Network:
            return fmt::format("Network error: {}. Please check your connection and endpoint URL.", detail);
        case Kind::InvalidEndpoint:
            return fmt::format("Invalid endpoint: {}. Please check the URL format.", detail);
        case Kind::Server:
            return fmt::format("Ollama server error: {}", detail);
        case Kind::NoModels:
            return "No models found on the Ollama server. Please pull models using 'ollama pull <model>'.";
        case Kind::Parse:
            return fmt::format("Failed to parse server response: {}", detail);
    }
    return detail;
}

// Found by the JSON library through argument-dependent lookup, so its name, signature and
// namespace must stay as they are for models to convert to JSON.
void to_json(Json& j, const OllamaModel& m) {
    j = Json{{"name", m.name}, {"id", m.id}, {"size", m.size}, {"modified", m.modified}};
}

// Units are powers of 1024 with one decimal: 1023 gives "1023 B", 1536 gives "1.5 KB" and
// 5368709120 gives "5.0 GB". GB is the largest unit, so two tebibytes read "2048.0 GB".
std::string format_size(std::uint64_t bytes) {
    constexpr double KB = 1024.0, MB = KB * 1024, GB = MB * 1024;
    const auto b = static_cast<double>(bytes);
    if (bytes < 1024) return fmt::format("{} B", bytes);
    if (b < MB) return fmt::format("{:.1f} KB", b / KB);
    if (b < GB) return fmt::format("{:.1f} MB", b / MB);
    return fmt::format("{:.1f} GB", b / GB);
}

bool is_localhost_endpoint(const std::optional<std::string>& endpoint) {
    if (!endpoint || endpoint->empty()) return true;
    auto url = http::parse_web_url(*endpoint);
    if (!url) return false;
    std::string host = url->host;
    for (char& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (host == "localhost" || host == "[::1]") return true;
    // The parser writes IPv4 hosts as four decimal parts.
    return host.rfind("127.", 0) == 0 && std::count(host.begin(), host.end(), '.') == 3 &&
           host.find_first_not_of("0123456789.") == std::string::npos;
}

std::string display_endpoint(std::string_view endpoint) {
    const auto scheme_end = endpoint.find("://");
    if (scheme_end == std::string_view::npos) return std::string(endpoint);
    const std::size_t authority = scheme_end + 3;
    // Ending the authority at the first slash, question mark or hash keeps an "@" in the path from
    // being taken for credentials. `min` turns npos into the text's length.
    const std::size_t authority_end = std::min(endpoint.find_first_of("/?#", authority), endpoint.size());
    const std::string_view auth = endpoint.substr(authority, authority_end - authority);
    // The last "@" is the separator, so a password that itself contains "@" is hidden whole.
    const auto at = auth.rfind('@');
    if (at == std::string_view::npos) return std::string(endpoint);
    const bool has_password = auth.substr(0, at).find(':') != std::string_view::npos;
    return std::string(endpoint.substr(0, authority)) + (has_password ? "***:***" : "***") +
           std::string(endpoint.substr(authority + at));
}

expected<std::vector<OllamaModel>, std::string> parse_tags(std::string_view body) {
    return read_model_list<OllamaModel>(
        body, "models", {"name", "model", "modified_at", "size"},
        [](const json::RecordReader& r) -> expected<std::optional<OllamaModel>, std::string> {
            // All four fields are required; the first one that cannot be read gives the record's
            // error. The server's `model` goes into the record's `id`, and the byte count is
            // stored as formatted text.
            auto name = r.get<std::string>("name");
            if (!name) return unexpected(name.error());
            auto model = r.get<std::string>("model");
            if (!model) return unexpected(model.error());
            auto modified = r.get<std::string>("modified_at");
            if (!modified) return unexpected(modified.error());
            auto size = r.get<std::uint64_t>("size");
            if (!size) return unexpected(size.error());
            return std::optional<OllamaModel>(
                OllamaModel{std::move(*name), std::move(*model), format_size(*size), std::move(*modified)});
        });
}

// Splits the program's table on white space instead of column positions. The row "llama3:latest
// 365c0b 4.7 GB 2 days ago" gives name "llama3:latest", id "365c0b", size "4.7 GB" and modified "2
// days ago".
expected<std::vector<OllamaModel>, OllamaError> parse_cli_list(std::string_view output) {
    std::vector<OllamaModel> out;
    bool header = true;
    while (!output.empty()) {
        const auto nl = output.find('\n');
        std::string_view line = output.substr(0, nl);
        output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // `exchange` returns true just once, so the first line is dropped as the header, whatever
        // it contains.
        if (std::exchange(header, false)) continue;
        std::vector<std::string_view> fields;
        std::size_t i = 0;
        while (i < line.size()) {
            const auto* ws = " \t\v\f\r";
            const auto start = line.find_first_not_of(ws, i);
            if (start == std::string_view::npos) break;
            // The last field on a line has no white space after it; `min` then ends it at the
            // line's length.
            const auto end = std::min(line.find_first_of(ws, start), line.size());
            fields.push_back(line.substr(start, end - start));
            i = end;
        }
        // Name, id, size number and size unit are the minimum. Blank lines and shorter rows are
        // skipped without an error.
        if (fields.size() < 4) continue;
        OllamaModel m{
            std::string(fields[0]), std::string(fields[1]), fmt::format("{} {}", fields[2], fields[3]), {}};
        // The remaining words are rejoined with single spaces. With exactly four fields,
        // `modified` stays empty.
        for (std::size_t k = 4; k < fields.size(); ++k) {
            if (k > 4) m.modified += ' ';
            m.modified += fields[k];
        }
        out.push_back(std::move(m));
    }
    // A table with only a header is an error, so a successful result holds at least one model.
    if (out.empty()) return unexpected(OllamaError{OllamaError::Kind::NoModels, {}});
    return out;
}

expected<std::vector<OllamaModel>, std::string> get_models_via_cli(const OllamaConfig& config) {
    auto run = proc::run({config.program, "list"}, config.cli_limit);
    if (!run)
        return unexpected(
            OllamaError::network(fmt::format("Ollama CLI not found or not in PATH: {}", run.error()))
                .to_string());
    // Checked before the exit status, so a run that hit `cli_limit` is reported as such whatever
    // status it has.
    if (run->timed_out)
        return unexpected(OllamaError::server(fmt::format("Ollama CLI error: no answer within {}",
                                                          text::debug_duration(config.cli_limit)))
                              .to_string());
    if (!run->status.success())
        return unexpected(
            OllamaError::server(fmt::format("Ollama CLI error: {}", unicode::decode_lossy(run->err)))
                .to_string());
    auto models = parse_cli_list(unicode::decode_lossy(run->out));
    if (!models) return unexpected(models.error().to_string());
    return std::move(*models);
}

expected<std::vector<OllamaModel>, ListingError> get_models_via_http_with_retry(
    const std::optional<std::string>& endpoint, const OllamaConfig& config, Clock::time_point deadline) {
    // Built once because several exits below return it. Its true flag is `deadline_passed`, which
    // makes the caller skip the command-line fallback.
    const ListingError timed_out{OllamaError{OllamaError::Kind::Timeout, {}}.to_string(), true};
    const std::string& base = base_of(endpoint, config);
    constexpr std::chrono::milliseconds PAUSES[] = {std::chrono::milliseconds(300),
                                                    std::chrono::milliseconds(600)};
    std::string last;
    // Up to three attempts, with pauses of 300 ms after the first and 600 ms after the second.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto left = until(deadline);
        if (left.count() <= 0) return unexpected(timed_out);
        // An attempt gets its own limit or the time left, whichever is shorter. With 700 ms left
        // and a limit of 2000 ms it may take 700.
        auto listed = list_once(base, std::min(left, config.attempt_limit));
        if (listed) return std::move(*listed);
        // Once the deadline has passed, the timeout text replaces whatever this attempt reported.
        if (Clock::now() >= deadline) return unexpected(timed_out);
        last = listed.error().to_string();
        if (ends_attempts(last)) return unexpected(ListingError{last, false});
        if (attempt < 2) {
            const auto pause_end = Clock::now() + PAUSES[attempt];
            // The sleep is cut at the deadline. If the full pause would have reached it, no
            // further attempt is made.
            std::this_thread::sleep_until(std::min(pause_end, deadline));
            if (pause_end >= deadline) return unexpected(timed_out);
        }
    }
    return unexpected(ListingError{fmt::format("Failed after {} retries: {}", 2, last), false});
}

expected<std::vector<OllamaModel>, std::string> get_ollama_models(const std::optional<std::string>& endpoint,
                                                                  const OllamaConfig& config) {
    if (endpoint && !endpoint->empty() && endpoint->rfind("http://", 0) != 0 &&
        endpoint->rfind("https://", 0) != 0)
        return unexpected(
            OllamaError{OllamaError::Kind::InvalidEndpoint, "URL must start with http:// or https://"}
                .to_string());
    auto listed = get_models_via_http_with_retry(endpoint, config, Clock::now() + config.list_limit);
    if (!listed) {
        const ListingError& e = listed.error();
        // The program is not started after the deadline, as its own `cli_limit` would be added to
        // the wait, nor for a remote endpoint, whose models it would not be listing.
        if (e.deadline_passed || !is_localhost_endpoint(endpoint)) return unexpected(e.text);
        auto cli = get_models_via_cli(config);
        if (cli) return cli;
        // Both reasons are kept, the HTTP one first, so the user sees why each way failed.
        return unexpected(e.text + "\n\nAlso tried CLI: " + cli.error());
    }
    // A server that answers with no models gives an error without trying the program, because the
    // HTTP request itself succeeded.
    if (listed->empty()) return unexpected(OllamaError{OllamaError::Kind::NoModels, {}}.to_string());
    return std::move(*listed);
}

expected<void, std::string> delete_ollama_model(const std::string& model_name,
                                                const std::optional<std::string>& endpoint,
                                                const OllamaConfig& config) {
    log::info(OLLAMA_LOG_TARGET, "Deleting Ollama model: {}", model_name);
    const std::string& base = base_of(endpoint, config);
    // Sent once, without retries.
    auto sent = send("DELETE", base + "/api/delete", Json{{"name", model_name}}, config.delete_limit);
    if (!sent) {
        switch (sent.error().kind) {
            case SendFailure::Kind::Timeout:
                return unexpected(fmt::format("Delete request timed out for model: {}", model_name));
            case SendFailure::Kind::Connect:
                return unexpected(cannot_reach_server(base));
            case SendFailure::Kind::Stalled:  // no stall bound on these requests
            case SendFailure::Kind::Other:
                break;
        }
        return unexpected(fmt::format("Failed to delete model: {}", sent.error().detail));
    }
    if (sent->success()) {
        log::info(OLLAMA_LOG_TARGET, "Successfully deleted Ollama model: {}", model_name);
        return {};
    }
    // The body is read only on this path, to add the server's own explanation to the status.
    return unexpected(fmt::format("Failed to delete model (HTTP {}): {}", sent->status(), sent->body_text()));
}

}  // namespace qv::summary::ollama
