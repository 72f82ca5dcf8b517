#pragma once
// HTTP status texts and URLs.
//
// - `reason_phrase(404)` is "Not Found" (empty for a code without a standard phrase);
//   `status_line(404)` is "404 Not Found", "599 <unknown status code>" for an unknown code.
// - `parse_url` reads an absolute URL through libcurl's URL parser; `normalize` writes it back in
//   libcurl's canonical form (scheme lower case, dot segments removed, "/" for an empty path)
//   with the host in lower case and the scheme's default port dropped. Error texts never repeat
//   the URL, which may hold a password.
// - `parse_web_url` reads an http or https URL the way the WHATWG URL Standard does: the host
//   percent-decoded, mapped through UTS 46 (ICU) and read by the standard's IPv4 and IPv6 parsers,
//   the default port dropped, dot segments (also their %2e forms) resolved and the path
//   percent-encoded; `serialize` writes such a URL back. A bare "?" or "#" is a present, empty
//   query or fragment. Where libcurl is stricter about a host than the standard (";" or "," in a
//   name), the URL is refused.
// - `origin` is the scheme, host and port of an http or https URL ("http://h:80" for "http://H/v1"),
//   the port always written: two URLs with the same origin reach the same server.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace qv::http {

std::string_view reason_phrase(int status);
std::string status_line(int status);

struct Url {
    std::string scheme;
    std::string user;                     // empty when absent; parts are kept as written (percent-encoded)
    std::string password;                 // empty when absent
    std::string host;                     // an IPv6 address keeps its brackets
    std::optional<std::uint16_t> port;    // only when written
    std::string path;                     // "/" at least
    std::optional<std::string> query;     // without "?"; present but empty for a bare "?"
    std::optional<std::string> fragment;  // without "#"; present but empty for a bare "#"

    // The port, or the scheme's default (80 for http/ws, 443 for https/wss) when none is written.
    std::optional<std::uint16_t> port_or_default() const;
};

expected<Url, std::string> parse_url(std::string_view url);
expected<std::string, std::string> normalize(std::string_view url);

expected<Url, std::string> parse_web_url(std::string_view url);
std::string serialize(const Url& url);

std::optional<std::string> origin(std::string_view url);

}  // namespace qv::http
