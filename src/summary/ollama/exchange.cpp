/*
 * Runs one HTTP exchange with the Ollama server as far as the reply head and sorts a failure into
 * timeout, stall, no connection or other. `send` builds a client and a transfer and waits for the
 * head; the caller then checks `success()` and reads the body through the returned `Exchange`,
 * still under the same limit.
 */
#include "summary/ollama/exchange.hpp"

#include <fmt/format.h>

#include "summary/ollama/ollama.hpp"
#include "util/http.hpp"
#include "util/unicode.hpp"

namespace qv::summary::ollama {

std::string Exchange::status() const { return http::status_line(static_cast<int>(head.status)); }

std::string Exchange::body_text() {
    auto body = transfer->read_body();
    return body ? unicode::decode_lossy(*body) : std::string("Unknown error");
}

std::string cannot_reach_server(const std::string& base) {
    return fmt::format("Cannot connect to {}. Please check if the Ollama server is running.",
                       display_endpoint(base));
}

expected<Exchange, SendFailure> send(const std::string& method, const std::string& url,
                                     const std::optional<Json>& body, std::chrono::milliseconds limit,
                                     std::optional<std::chrono::milliseconds> stall) {
    http::ClientOptions options;
    // The stall bound is set on the client, while the overall limit is set on the request below.
    options.no_data_timeout = stall;
    auto client = http::Client::create(options);
    if (!client) return unexpected(SendFailure{SendFailure::Kind::Other, client.error()});
    http::Request request;
    request.method = method;
    request.url = url;
    if (body) {
        request.headers = {{"Content-Type", "application/json"}};
        request.body = json::dump(*body);
    }
    request.timeout = limit;
    // The exchange holds the client as well as the transfer built on it, so the body can still be
    // read after this function returns. Members are destroyed in reverse order, so the transfer
    // goes before this reference to the client.
    Exchange out{*client, std::make_unique<http::Transfer>(**client, std::move(request)), {}};
    auto head = out.transfer->wait_head();
    if (!head) {
        const auto& e = head.error();
        // Timeout and stall are tested before `no_connection`, so they win when that flag is set
        // too.
        const auto kind = e.kind == http::TransferError::Kind::Timeout   ? SendFailure::Kind::Timeout
                          : e.kind == http::TransferError::Kind::Stalled ? SendFailure::Kind::Stalled
                          : e.no_connection                              ? SendFailure::Kind::Connect
                                                                         : SendFailure::Kind::Other;
        return unexpected(SendFailure{kind, e.detail});
    }
    out.head = std::move(*head);
    return out;
}

}  // namespace qv::summary::ollama
