#pragma once
// How a request for the embedded frontend is answered: the request path resolved to a table key,
// the content type, and for HTML pages the served Content-Security-Policy, composed from the
// configured directives, the page's script hashes and a fresh nonce per placeholder in the page.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assets/table.hpp"

namespace qv::assets {

// Directive name -> sources, in the order they are written.
using CspDirectives = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Nonce placeholders a page may carry in nonce attributes ("<style nonce=...>").
inline constexpr std::string_view SCRIPT_NONCE_PLACEHOLDER = "__QV_SCRIPT_NONCE__";
inline constexpr std::string_view STYLE_NONCE_PLACEHOLDER = "__QV_STYLE_NONCE__";

// The path of a request URL below `origin` ("quorvantelix://localhost"), without query and
// fragment; empty when the URL is not below the origin.
std::string request_path(std::string_view url, std::string_view origin);

// Decodes %XX escapes; byte sequences that are not valid UTF-8 become U+FFFD.
std::string percent_decode(std::string_view text);

// Replaces invalid UTF-8 sequences by U+FFFD.
std::string sanitize_utf8(std::string_view text);

// The table key a request path is served from: "/" + path, then path + ".html", then
// path + "/index.html", then "/index.html". Nothing when even "/index.html" is absent.
// `exists` answers whether a key is present and decodes.
std::optional<std::string> resolve_key(std::string_view path,
                                       const std::function<bool(std::string_view)>& exists);

std::string content_type(std::string_view key, std::string_view bytes);

// A fresh nonce: a random 64-bit number written in decimal.
using NonceSource = std::function<std::string()>;
std::string random_nonce();

// The served policy of an HTML page. Replaces every nonce placeholder in `page` by a fresh nonce;
// script-src and style-src gain 'self' (unless present), their nonces, then the hashes (all script
// hashes) when there is at least one nonce or hash.
std::string compose_policy(const CspDirectives& configured, const std::vector<std::string>& script_hashes,
                           std::string& page, const NonceSource& nonce = random_nonce);

struct ServedAsset {
    std::string key;
    std::string content_type;
    std::string body;
    std::optional<std::string> csp;  // HTML pages only
};

// Resolves `path` against `table`, decompresses the entry and, for HTML, composes its policy.
std::optional<ServedAsset> serve(const AssetTable& table, std::string_view path, const CspDirectives& csp,
                                 const NonceSource& nonce = random_nonce);

}  // namespace qv::assets
