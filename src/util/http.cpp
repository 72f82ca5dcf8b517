/*
 * Names HTTP statuses and takes URLs apart on top of libcurl's URL parser. parse_url and normalize
 * stay close to libcurl's reading, while parse_web_url applies the WHATWG rules to http and https:
 * the host goes through web_host, which uses ICU and the IPv4 and IPv6 writers, and the path
 * through web_path. origin builds on parse_web_url, so different spellings of one web server give
 * the same text. serialize turns a Url back into text. Each call parses into its own handle; the
 * ICU object from uts46 is shared.
 */
#include "util/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <unicode/bytestream.h>
#include <unicode/idna.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "util/text.hpp"

namespace qv::http {

// The views point at string literals, so they stay valid for the whole run. An unlisted status
// gives an empty view, which status_line relies on.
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

// 404 gives "404 Not Found"; a status without a phrase, such as 299, gives "299 <unknown status
// code>".
std::string status_line(int status) {
    auto phrase = reason_phrase(status);
    return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

namespace {

// Frees the libcurl handle on every way out of a function, early error returns included.
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// None for other schemes, so callers can tell "no known port" from a port number.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return std::nullopt;
}

expected<UrlHandle, std::string> open(std::string_view url, unsigned int flags = 0) {
    UrlHandle h(curl_url());
    if (!h) return unexpected(std::string("invalid URL: out of memory"));
    // libcurl needs a NUL-terminated string, which a string_view does not promise.
    std::string copy(url);
    // CURLU_NON_SUPPORT_SCHEME lets through schemes that this libcurl cannot transfer itself;
    // `flags` adds what parse_web_url needs.
    CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME | flags);
    if (rc != CURLUE_OK) return unexpected(fmt::format("invalid URL: {}", curl_url_strerror(rc)));
    return h;
}

// An absent part and an empty one both come back as an empty string; use has_part where the
// difference matters. libcurl allocates the text, so it is copied and then freed with curl_free.
std::string part(CURLU* h, CURLUPart which) {
    char* s = nullptr;
    std::string out;
    if (curl_url_get(h, which, &s, 0) == CURLUE_OK && s) out = s;
    curl_free(s);
    return out;
}

bool has_part(CURLU* h, CURLUPart which) {
    char* s = nullptr;
    const bool present = curl_url_get(h, which, &s, 0) == CURLUE_OK;
    curl_free(s);
    return present;
}

// libcurl forgets a bare "?" or "#"; in the text as written, the first "#" always opens the
// fragment and a "?" before it always opens the query.
void set_query_and_fragment(Url& u, CURLU* h, std::string_view written) {
    // In `a#b?c` the "?" belongs to the fragment, so the query is searched only before the "#". A
    // URL ending in a bare "?" gets a query that is present but empty, and serialize writes the
    // "?" again.
    const auto hash = written.find('#');
    const auto question = written.substr(0, hash).find('?');
    u.query.reset();
    u.fragment.reset();
    if (question != std::string_view::npos) u.query = part(h, CURLUPART_QUERY);
    if (hash != std::string_view::npos) u.fragment = part(h, CURLUPART_FRAGMENT);
}

// ---- the WHATWG host and path rules for http(s) ---------------------------------------------

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// An IPv4 number part: decimal, "0x" hex or leading-zero octal; none when it is not a number.
// Values past 2^32 saturate there, which every caller treats as too large.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    // The prefix picks the radix: "0x1f" is 31, "010" is 8 and "08" is no number. A lone "0" stays
    // decimal, and "0x" with nothing after it counts as 0.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t v = 0;
    for (char c : part) {
        int d;
        if (ascii_digit(c))
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        if (d >= radix) return std::nullopt;
        // The cap of 2^33 is above every limit ipv4_host tests, and capping at each digit keeps
        // the next multiplication far from overflowing 64 bits.
        v = std::min<std::uint64_t>(v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d),
                                    std::uint64_t{1} << 33);
    }
    return v;
}

// Gives at least one part, even for an empty host, so callers may use back() unchecked. "a.b."
// gives "a", "b" and an empty last part. The views point into `host`.
std::vector<std::string_view> split_dots(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// Decides whether a host must be an IPv4 address. One trailing dot is ignored, so "1.2.3.4."
// counts.
bool ends_in_a_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    // All digits is enough, even when ipv4_number refuses them: "example.09" counts as a number
    // here, so that ipv4_host then rejects it instead of it passing as a name.
    if (!last.empty() && std::all_of(last.begin(), last.end(), ascii_digit)) return true;
    return ipv4_number(last).has_value();
}

std::optional<std::string> ipv4_host(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    const std::uint64_t last = numbers.back();
    // With n numbers the last has 5 - n bytes: below 2^32 when alone, below 2^24 after one other,
    // below 2^8 after three.
    if (last >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
    std::uint64_t address = last;
    // The first number goes to the top byte: for "127.1", 127 << 24 is added to 1.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255,
                       address & 255);
}

// Eight hexadecimal pieces, the first longest run of two or more zero pieces written as "::".
std::optional<std::string> ipv6_host(std::string_view bracketed) {
    if (bracketed.size() < 2 || bracketed.back() != ']') return std::nullopt;
    const std::string inner(bracketed.substr(1, bracketed.size() - 2));
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) return std::nullopt;
    std::array<unsigned, 8> pieces{};
    for (std::size_t i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
    // Starting `best` at 1 leaves a single zero piece written out, and the strict comparison below
    // keeps the first of two equally long runs.
    int compress = -1, best = 1;
    for (int i = 0; i < 8;) {
        if (pieces[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[static_cast<std::size_t>(j)] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == compress) {
            // A piece before the run has already written its own ":", so one more completes the
            // "::"; at the start both are needed. 1:0:0:2:0:0:0:3 becomes "[1:0:0:2::3]".
            out += i == 0 ? "::" : ":";
            // Skips the rest of the run; the loop's own increment covers the last zero piece.
            i += best - 1;
            continue;
        }
        out += fmt::format("{:x}", pieces[static_cast<std::size_t>(i)]);
        if (i != 7) out += ':';
    }
    return out + "]";
}

const icu::IDNA* uts46() {
    // Made on first use, once even when threads race for it, and owned here for the rest of the
    // run. If ICU cannot create it, the null pointer stays and web_host refuses every host that is
    // not in brackets.
    static const std::unique_ptr<icu::IDNA> idna = [] {
        UErrorCode err = U_ZERO_ERROR;
        std::unique_ptr<icu::IDNA> p(icu::IDNA::createUTS46Instance(
            UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, err));
        return U_SUCCESS(err) ? std::move(p) : nullptr;
    }();
    return idna.get();
}

// Checked on the ASCII form, after ICU's mapping, so a character that maps to one of these is
// caught as well.
bool forbidden_domain_byte(unsigned char c) {
    if (c <= 0x20 || c == 0x7F) return true;
    constexpr std::string_view forbidden = "#%/:<>?@[\\]^|";
    return forbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// The host as the standard writes it: libcurl has percent-decoded it once already.
std::optional<std::string> web_host(std::string_view host) {
    if (host.empty()) return std::nullopt;
    // A bracketed host is an IPv6 literal and must not reach the domain name rules, which forbid
    // its brackets and colons.
    if (host.front() == '[') return ipv6_host(host);
    if (!qv::text::valid_utf8(host)) return std::nullopt;
    const icu::IDNA* idna = uts46();
    if (!idna) return std::nullopt;
    std::string ascii;
    icu::StringByteSink<std::string> sink(&ascii);
    icu::IDNAInfo info;
    UErrorCode err = U_ZERO_ERROR;
    idna->nameToASCII_UTF8(icu::StringPiece(host.data(), static_cast<int32_t>(host.size())), sink, info, err);
    // Label lengths and hyphen positions are not checked by the standard.
    constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                      UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                      UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // ICU reports trouble with the name in `info` and failures of the call in `err`, so both are
    // tested. The result can be empty for a non-empty host, for example when it holds only soft
    // hyphens, which the mapping removes.
    if (U_FAILURE(err) || (info.getErrors() & ~ignored) != 0 || ascii.empty()) return std::nullopt;
    for (char c : ascii)
        if (forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
    // Tested on the mapped text, so an address in full-width digits is recognised too.
    if (ends_in_a_number(ascii)) return ipv4_host(ascii);
    return ascii;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

// The percent-encoded spellings of ".." count as well, in either case. The longest, "%2e%2e", has
// six characters, so longer segments are turned down before the copy.
bool is_double_dot(std::string_view s) {
    if (s.size() < 2 || s.size() > 6) return false;
    std::string lower(s);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// "%" is not in the set, so escapes already in the path are not encoded twice: "a b%2f" becomes
// "a%20b%2f". Bytes outside ASCII are encoded one by one, so `é` becomes "%C3%A9".
void append_path_encoded(std::string& out, std::string_view segment) {
    constexpr std::string_view encoded = "\"#<>?`{}";
    for (char ch : segment) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || encoded.find(ch) != std::string_view::npos)
            out += fmt::format("%{:02X}", c);
        else
            out += ch;
    }
}

// Dot segments resolved (a trailing one leaves an empty last segment), then percent-encoded.
std::string web_path(std::string_view path) {
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::vector<std::string> segments;
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        const bool last = slash == std::string_view::npos;
        const std::string_view buffer = path.substr(start, last ? slash : slash - start);
        if (is_double_dot(buffer)) {
            // A ".." at the root has nothing to remove and is dropped.
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (is_single_dot(buffer)) {
            if (last) segments.emplace_back();
        } else {
            std::string s;
            append_path_encoded(s, buffer);
            // Empty segments are kept, so "/a//b" stays as it is.
            segments.push_back(std::move(s));
        }
        if (last) break;
        start = slash + 1;
    }
    std::string out;
    for (const auto& s : segments) {
        out += '/';
        out += s;
    }
    return out;
}

}  // namespace

std::optional<std::uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

// Takes any scheme and leaves the host and path as libcurl gives them, without the IDNA, IPv4 and
// path rules of parse_web_url. An explicit default port is kept.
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
    // `path` is therefore not empty in a parsed Url, and serialize can append it straight after
    // the host or port.
    if (u.path.empty()) u.path.push_back('/');
    set_query_and_fragment(u, c, url);
    return u;
}

expected<std::string, std::string> normalize(std::string_view url) {
    auto h = open(url);
    if (!h) return unexpected(std::move(h).error());
    CURLU* c = h->get();
    std::string scheme = part(c, CURLUPART_SCHEME);
    std::string host = part(c, CURLUPART_HOST);
    // Only A to Z change; other bytes pass through whatever the locale.
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char ch) {
        return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : static_cast<char>(ch);
    });
    // A URL without a host, such as a file URL, has nothing to write back.
    if (!host.empty() && curl_url_set(c, CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK)
        return unexpected(std::string("invalid URL: bad host"));
    std::string port = part(c, CURLUPART_PORT);
    auto dflt = default_port(scheme);
    if (!port.empty() && dflt && port == std::to_string(*dflt)) curl_url_set(c, CURLUPART_PORT, nullptr, 0);
    std::string out = part(c, CURLUPART_URL);
    if (out.empty()) return unexpected(std::string("invalid URL: cannot write it back"));
    return out;
}

expected<Url, std::string> parse_web_url(std::string_view url) {
    auto fail = [](std::string_view why) { return unexpected(fmt::format("invalid URL: {}", why)); };
    // The scheme is read by hand because it decides which rules apply before libcurl sees the
    // text.
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail("no scheme");
    std::string scheme(url.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Other schemes go to parse_url with the text untouched, so their default ports and hosts are
    // not rewritten.
    if (scheme != "http" && scheme != "https") return parse_url(url);
    if (url.find('\\') != std::string_view::npos) return fail("backslash");
    // Any number of slashes may follow the scheme of an http(s) URL, none included.
    std::string_view rest = url.substr(colon + 1);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    const std::string text = scheme + "://" + std::string(rest);

    // CURLU_PATH_AS_IS leaves the dot segments for web_path to resolve, and CURLU_ALLOW_SPACE lets
    // spaces through for append_path_encoded to encode.
    auto h = open(text, CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE);
    if (!h) return unexpected(std::move(h).error());
    CURLU* c = h->get();
    // libcurl keeps the zone apart from the host, so without this test it would vanish from the
    // result unnoticed.
    if (has_part(c, CURLUPART_ZONEID)) return fail("zone identifier");
    Url u;
    u.scheme = scheme;
    u.user = part(c, CURLUPART_USER);
    u.password = part(c, CURLUPART_PASSWORD);
    auto host = web_host(part(c, CURLUPART_HOST));
    if (!host) return fail("bad host");
    u.host = std::move(*host);
    if (std::string port = part(c, CURLUPART_PORT); !port.empty()) {
        const auto n = static_cast<std::uint16_t>(std::stoul(port));  // curl checked the range
        if (n != default_port(scheme)) u.port = n;
    }
    u.path = web_path(part(c, CURLUPART_PATH));
    // Uses the rebuilt `text`, the same string the handle was parsed from.
    set_query_and_fragment(u, c, text);
    return u;
}

// Parts are written as they are stored, with no escaping, so they must already be in URL form.
std::string serialize(const Url& u) {
    // Appended piece by piece: "x" + string trips a false -Wrestrict in GCC 12.
    std::string out = u.scheme;
    out += "://";
    // A user alone gives "user@", and a password without a user gives ":password@".
    if (!u.user.empty() || !u.password.empty()) {
        out += u.user;
        if (!u.password.empty()) {
            out += ':';
            out += u.password;
        }
        out += '@';
    }
    out += u.host;
    if (u.port) {
        out += ':';
        out += std::to_string(*u.port);
    }
    out += u.path;
    // Tests presence, not content: an empty query still writes its "?", and likewise the fragment
    // its "#".
    if (u.query) {
        out += '?';
        out += *u.query;
    }
    if (u.fragment) {
        out += '#';
        out += *u.fragment;
    }
    return out;
}

std::optional<std::string> origin(std::string_view url) {
    auto u = parse_web_url(url);
    if (!u || u->host.empty()) return std::nullopt;
    auto port = u->port_or_default();
    if (!port) return std::nullopt;
    std::string out = u->scheme;
    out += "://";
    out += u->host;
    out += ':';
    out += std::to_string(*port);
    return out;
}

}  // namespace qv::http
