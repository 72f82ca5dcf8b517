#pragma once
// One request to the Ollama server on a new client with default settings, bounded by a limit for
// the whole exchange (body included), up to the reply head. Callers turn the failure kinds into
// their own texts.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "util/expected.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"

namespace qv::summary::ollama {

struct Exchange {
    std::shared_ptr<http::Client> client;
    std::unique_ptr<http::Transfer> transfer;
    http::ResponseHead head;

    bool success() const { return head.status >= 200 && head.status <= 299; }
    // "404 Not Found"
    std::string status() const;
    // The rest of the body as text (invalid UTF-8 replaced), "Unknown error" when it cannot be read.
    std::string body_text();
};

struct SendFailure {
    enum class Kind { Timeout, Connect, Stalled, Other };
    Kind kind = Kind::Other;
    std::string detail;  // the client's description
};

// "Cannot connect to <base>. Please check if the Ollama server is running." (credentials hidden).
std::string cannot_reach_server(const std::string& base);

// `body`, when given, goes out as compact JSON with "Content-Type: application/json". `stall`, when
// given, ends the exchange (head or body) after that long without a byte.
expected<Exchange, SendFailure> send(const std::string& method, const std::string& url,
                                     const std::optional<Json>& body, std::chrono::milliseconds limit,
                                     std::optional<std::chrono::milliseconds> stall = std::nullopt);

}  // namespace qv::summary::ollama
