/*
 * Turns a typed endpoint into one canonical form, or a fixed refusal, and builds the client for AI
 * requests. The two functions share no state.
 */
#include "summary/http_policy.hpp"

#include <unicode/utf8.h>

#include <cstdint>

#include "util/http.hpp"
#include "util/unicode.hpp"

namespace qv::summary {

namespace {

// False for text that is not UTF-8, holds a C0 or C1 control character, or a backslash.
bool plain_text(std::string_view text) {
    // Unsigned bytes keep those above 0x7F from being read as negative values.
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto len = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < len;) {
        UChar32 c;
        // U8_NEXT moves `i` past the whole sequence, which is why the loop header has no
        // increment.
        U8_NEXT(s, i, len, c);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '\\') return false;  // c < 0: not UTF-8
    }
    return true;
}

}  // namespace

expected<std::string, std::string> canonical_ai_endpoint(std::string_view endpoint) {
    const auto refuse = [] { return unexpected(std::string(ENDPOINT_REFUSED)); };
    // This must come before the trim: a leading line feed is white space, so trimming first would
    // let it through instead of refusing it.
    if (!plain_text(endpoint)) return refuse();
    auto url = http::parse_web_url(unicode::trim_unicode(endpoint));
    if (!url) return refuse();
    if (url->scheme != "http" && url->scheme != "https") return refuse();
    if (url->host.empty() || !url->user.empty() || !url->password.empty()) return refuse();
    if (url->query || url->fragment) return refuse();
    // Serialising gives a bare host the path "/", and the loop after it strips every trailing
    // slash: a path of "/v1//" ends as "/v1". Callers can then append their own path starting with
    // "/".
    std::string out = http::serialize(*url);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

expected<std::shared_ptr<http::Client>, std::string> inference_http_client(std::chrono::nanoseconds timeout) {
    // Rounding up keeps a short limit from shrinking to nothing: 1,500,000 ns becomes 2 ms. Zero
    // and negative limits become 1 ms on the next line.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout);
    if (ms.count() < 1) ms = std::chrono::milliseconds(1);
    http::ClientOptions options;
    options.redirects = http::Redirects::None;
    options.overall_timeout = ms;
    auto client = http::Client::create(options);
    if (!client) return unexpected(std::string(CLIENT_INIT_FAILED));
    return std::move(*client);
}

}  // namespace qv::summary
