#pragma once
// The rule every user-typed AI endpoint passes, and the HTTP client every AI request goes out on.
//
// - `canonical_ai_endpoint` accepts only an http(s) URL with a host and without a user name,
//   password, query or fragment (a bare "?" or "#" counts), after refusing control characters
//   (U+0000-U+001F, U+007F-U+009F) and backslashes in the text as received and trimming Unicode
//   white space. The result is the URL's WHATWG serialisation without its trailing "/"s. Every
//   refusal is ENDPOINT_REFUSED, which never repeats the text.
// - `inference_http_client` builds a client that follows no redirects (a 3xx is the final reply)
//   and bounds each request as a whole by `timeout`.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "util/expected.hpp"
#include "util/http_client.hpp"

namespace qv::summary {

inline constexpr const char* ENDPOINT_REFUSED =
    "AI endpoint must be an HTTP(S) URL without credentials, query strings, fragments or control "
    "characters.";
inline constexpr const char* CLIENT_INIT_FAILED = "Could not initialize the AI connection.";

expected<std::string, std::string> canonical_ai_endpoint(std::string_view endpoint);

expected<std::shared_ptr<http::Client>, std::string> inference_http_client(std::chrono::nanoseconds timeout);

}  // namespace qv::summary
