#include "util/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace qv::http {

std::string_view reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return {};
    }
}

std::string status_line(int status) {
    auto phrase = reason_phrase(status);
    return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return std::nullopt;
}

expected<UrlHandle, std::string> open(std::string_view url) {
    UrlHandle h(curl_url());
    if (!h) return unexpected(std::string("invalid URL: out of memory"));
    std::string copy(url);
    CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return unexpected(fmt::format("invalid URL: {}", curl_url_strerror(rc)));
    return h;
}

std::string part(CURLU* h, CURLUPart which) {
    char* s = nullptr;
    std::string out;
    if (curl_url_get(h, which, &s, 0) == CURLUE_OK && s) out = s;
    curl_free(s);
    return out;
}

}  // namespace

std::optional<std::uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

expected<Url, std::string> parse_url(std::string_view url) {
    auto h = open(url);
    if (!h) return unexpected(std::move(h).error());
    Url u;
    CURLU* c = h->get();
    u.scheme = part(c, CURLUPART_SCHEME);
    u.user = part(c, CURLUPART_USER);
    u.password = part(c, CURLUPART_PASSWORD);
    u.host = part(c, CURLUPART_HOST);
    std::string port = part(c, CURLUPART_PORT);
    if (!port.empty()) u.port = static_cast<std::uint16_t>(std::stoul(port));  // curl checked the range
    u.path = part(c, CURLUPART_PATH);
    if (u.path.empty()) u.path.push_back('/');
    u.query = part(c, CURLUPART_QUERY);
    u.fragment = part(c, CURLUPART_FRAGMENT);
    return u;
}

expected<std::string, std::string> normalize(std::string_view url) {
    auto h = open(url);
    if (!h) return unexpected(std::move(h).error());
    CURLU* c = h->get();
    std::string scheme = part(c, CURLUPART_SCHEME);
    std::string host = part(c, CURLUPART_HOST);
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char ch) {
        return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : static_cast<char>(ch);
    });
    if (!host.empty() && curl_url_set(c, CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK)
        return unexpected(std::string("invalid URL: bad host"));
    std::string port = part(c, CURLUPART_PORT);
    auto dflt = default_port(scheme);
    if (!port.empty() && dflt && port == std::to_string(*dflt)) curl_url_set(c, CURLUPART_PORT, nullptr, 0);
    std::string out = part(c, CURLUPART_URL);
    if (out.empty()) return unexpected(std::string("invalid URL: cannot write it back"));
    return out;
}

}  // namespace qv::http
