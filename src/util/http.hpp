#pragma once
// HTTP status texts and URLs.
//
// - `reason_phrase(404)` is "Not Found" (empty for a code without a standard phrase);
//   `status_line(404)` is "404 Not Found", "599 <unknown status code>" for an unknown code.
// - `parse_url` reads an absolute URL through libcurl's URL parser; `normalize` writes it back in
//   libcurl's canonical form (scheme lower case, dot segments removed, "/" for an empty path)
//   with the host in lower case and the scheme's default port dropped. Error texts never repeat
//   the URL, which may hold a password.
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
    std::string user;                   // empty when absent; parts are kept as written (percent-encoded)
    std::string password;               // empty when absent
    std::string host;                   // an IPv6 address keeps its brackets
    std::optional<std::uint16_t> port;  // only when written
    std::string path;                   // "/" at least
    std::string query;                  // without "?"
    std::string fragment;               // without "#"

    // The port, or the scheme's default (80 for http/ws, 443 for https/wss) when none is written.
    std::optional<std::uint16_t> port_or_default() const;
};

expected<Url, std::string> parse_url(std::string_view url);
expected<std::string, std::string> normalize(std::string_view url);

}  // namespace qv::http
