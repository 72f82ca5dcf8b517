/*
 * Answers a request for a frontend file: path to table key, key to bytes and content type, and for
 * HTML a policy that fits that one body. serve() drives the steps, with resolve_key() trying
 * candidates through a callback that decodes each one. compose_policy() writes nonces into the
 * page and lists the same nonces in the policy, so body and policy must be sent together. Nothing
 * is kept between requests.
 */
#include "assets/serve.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "util/log.hpp"
#include "util/unicode.hpp"

namespace qv::assets {
namespace {

constexpr std::string_view TARGET = "qv::assets";

// Returns -1 for a character that is not a hex digit, which percent_decode() takes as a sign to
// leave the text alone.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::vector<std::string> replace_nonces(std::string& page, std::string_view placeholder,
                                        const NonceSource& nonce) {
    std::vector<std::string> sources;
    std::size_t pos = 0;
    while ((pos = page.find(placeholder, pos)) != std::string::npos) {
        std::string n = nonce();
        page.replace(pos, placeholder.size(), n);
        // Continues behind the inserted nonce, so inserted text is not searched again. Each
        // placeholder gets its own nonce, and the sources follow page order.
        pos += n.size();
        sources.push_back("'nonce-" + n + "'");
    }
    return sources;
}

void complete_directive(CspDirectives& csp, std::string_view name, const std::vector<std::string>& nonces,
                        const std::vector<std::string>& hashes) {
    // With nothing to add, the directive stays as configured and is not created if absent.
    // Otherwise a missing one is appended and starts with 'self'.
    if (nonces.empty() && hashes.empty()) return;
    auto it = std::find_if(csp.begin(), csp.end(), [&](const auto& d) { return d.first == name; });
    if (it == csp.end()) {
        csp.emplace_back(std::string(name), std::vector<std::string>{});
        // Appending may reallocate the vector and invalidate `it`, so it is taken anew.
        it = csp.end() - 1;
    }
    auto& sources = it->second;
    if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.emplace_back("'self'");
    sources.insert(sources.end(), nonces.begin(), nonces.end());
    sources.insert(sources.end(), hashes.begin(), hashes.end());
}

}  // namespace

std::string sanitize_utf8(std::string_view text) { return unicode::replace_ill_formed_bytes(text); }

std::string percent_decode(std::string_view text) {
    std::string raw;
    raw.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must be present: "%41" becomes 4 * 16 + 1 = 65, 'A', while "%4" and "%zz"
        // stay as written.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                raw.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        raw.push_back(text[i]);
    }
    // Repair has to wait until all escapes are decoded, because one character can span several:
    // "%C3%A9" is valid UTF-8 only once both bytes are joined.
    return sanitize_utf8(raw);
}

std::string request_path(std::string_view url, std::string_view origin) {
    // The result is also empty when nothing follows the origin, and resolve_key() turns an empty
    // path into "index.html".
    if (!url.starts_with(origin)) return {};
    url.remove_prefix(origin.size());
    if (auto cut = url.find_first_of("?#"); cut != std::string_view::npos) url = url.substr(0, cut);
    return std::string(url);
}

std::optional<std::string> resolve_key(std::string_view request,
                                       const std::function<bool(std::string_view)>& exists) {
    // Cutting before decoding keeps an escaped "%3F" as part of the file name.
    if (auto cut = request.find_first_of("?#"); cut != std::string_view::npos)
        request = request.substr(0, cut);
    if (!request.empty() && request.back() == '/') request.remove_suffix(1);
    std::string path = percent_decode(request);
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";

    // The first candidate that exists wins. "/docs/" loses its slash and tries "/docs",
    // "/docs.html", "/docs/index.html" and then "/index.html", so an unknown path gets the start
    // page.
    const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                      "/index.html"};
    for (std::size_t i = 0; i < std::size(candidates); ++i) {
        if (exists(candidates[i])) return candidates[i];
        if (i + 1 < std::size(candidates))
            qv::log::debug(TARGET, "Asset {} not found; trying {}", candidates[i], candidates[i + 1]);
    }
    return std::nullopt;
}

std::string content_type(std::string_view key, std::string_view bytes) {
    auto starts = [&](std::string_view magic) { return bytes.starts_with(magic); };
    // Leading bytes outrank the extension, so a PNG stored as "a.ico" is sent as image/png. SVG
    // keys go by name alone, and an unknown extension without a known signature falls back to
    // text/html.
    if (!key.ends_with(".svg")) {
        if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
        if (starts("wOF2")) return "font/woff2";
        if (starts("wOFF")) return "font/woff";
        if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
        if (starts("\xff\xd8\xff")) return "image/jpeg";
        // The length is given because the literal begins with a zero byte; without it the view
        // would be empty and match every file.
        if (starts(std::string_view("\x00\x00\x01\x00", 4))) return "image/vnd.microsoft.icon";
    }
    if (key.ends_with(".html")) return "text/html";
    if (key.ends_with(".css")) return "text/css";
    if (key.ends_with(".svg")) return "image/svg+xml";
    if (key.ends_with(".ico")) return "image/vnd.microsoft.icon";
    if (key.ends_with(".txt")) return "text/plain";
    if (key.ends_with(".json")) return "application/json";
    if (key.ends_with(".js") || key.ends_with(".mjs")) return "text/javascript";
    return "text/html";
}

std::string random_nonce() {
    std::uint64_t value = 0;
    auto* p = reinterpret_cast<unsigned char*>(&value);
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop fills
    // the value from where it stopped.
    while (got < sizeof value) {
        ssize_t n = ::getrandom(p + got, sizeof value - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();  // without randomness no nonce can be trusted
        }
        got += static_cast<std::size_t>(n);
    }
    return std::to_string(value);
}

std::string compose_policy(const CspDirectives& configured, const std::vector<std::string>& script_hashes,
                           std::string& page, const NonceSource& nonce) {
    // Works on a copy, so nonces of one response never reach the shared configuration. `page`, in
    // contrast, is changed in place.
    CspDirectives csp = configured;
    // Every hash of the table is a script hash; style hashes are allowed by the format only.
    complete_directive(csp, "script-src", replace_nonces(page, SCRIPT_NONCE_PLACEHOLDER, nonce),
                       script_hashes);
    complete_directive(csp, "style-src", replace_nonces(page, STYLE_NONCE_PLACEHOLDER, nonce), {});
    std::string out;
    for (const auto& [name, sources] : csp) {
        // Gives text such as "default-src 'self'; script-src 'self' 'nonce-42'", without a
        // trailing separator.
        if (!out.empty()) out += "; ";
        out += name;
        for (const auto& s : sources) out += " " + s;
    }
    return out;
}

std::optional<ServedAsset> serve(const AssetTable& table, std::string_view path, const CspDirectives& csp,
                                 const NonceSource& nonce) {
    // An entry whose stream does not decode counts as absent, so resolution moves on.
    std::optional<std::string> body;
    std::string body_key;
    // The callback keeps the bytes it decoded, so the winning entry is not decompressed a second
    // time. This relies on resolve_key() returning right after the first hit; the key comparison
    // below confirms that the body belongs to the key.
    auto key = resolve_key(path, [&](std::string_view k) {
        body = table.get(k);
        body_key = k;
        return body.has_value();
    });
    if (!key || !body || body_key != *key) return std::nullopt;
    // Braced initializers run left to right, so content_type() reads the body before it is moved
    // out.
    ServedAsset served{*key, content_type(*key, *body), std::move(*body), std::nullopt};
    if (key->ends_with(".html")) {
        // Only HTML is repaired as text; other files keep their bytes, as images and fonts must.
        served.body = sanitize_utf8(served.body);
        served.csp = compose_policy(csp, table.script_hashes(*key), served.body, nonce);
    }
    return served;
}

}  // namespace qv::assets
