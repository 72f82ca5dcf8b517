#include "shell/assets.hpp"

#include <fmt/format.h>

#include <random>

#include "util/log.hpp"

namespace qv::shell {
namespace {

constexpr std::string_view TARGET = "qv::shell::assets";
// Placeholders a page may carry in nonce attributes; each is replaced by a fresh number.
constexpr std::string_view SCRIPT_NONCE = "__QV_SCRIPT_NONCE__";
constexpr std::string_view STYLE_NONCE = "__QV_STYLE_NONCE__";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size()) {
            int hi = hex_value(in[i + 1]);
            int lo = hex_value(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(in[i]);
    }
    return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::vector<std::string> replace_nonces(std::string& page, std::string_view placeholder) {
    std::vector<std::string> nonces;
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::size_t pos = 0;
    while ((pos = page.find(placeholder, pos)) != std::string::npos) {
        std::string n = std::to_string(rng());
        page.replace(pos, placeholder.size(), n);
        pos += n.size();
        nonces.push_back(fmt::format("'nonce-{}'", n));
    }
    return nonces;
}

void complete_directive(CspDirectives& csp, const std::string& name, const std::vector<std::string>& nonces,
                        const std::vector<std::string>& hashes) {
    if (nonces.empty() && hashes.empty()) return;
    auto it = std::find_if(csp.begin(), csp.end(), [&](const auto& d) { return d.first == name; });
    if (it == csp.end()) {
        csp.emplace_back(name, std::vector<std::string>{});
        it = csp.end() - 1;
    }
    auto& sources = it->second;
    if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.push_back("'self'");
    sources.insert(sources.end(), nonces.begin(), nonces.end());
    sources.insert(sources.end(), hashes.begin(), hashes.end());
}

class MemoryAssets final : public AssetSource {
public:
    MemoryAssets(std::map<std::string, std::string> files, std::vector<std::string> global,
                 std::map<std::string, std::vector<std::string>> pages)
        : files_(std::move(files)), global_(std::move(global)), pages_(std::move(pages)) {}

    std::optional<std::string> get(std::string_view key) const override {
        auto it = files_.find(std::string(key));
        if (it == files_.end()) return std::nullopt;
        return it->second;
    }
    std::vector<std::string> keys() const override {
        std::vector<std::string> out;
        for (const auto& [k, v] : files_) out.push_back(k);
        return out;
    }
    std::vector<std::string> script_hashes(std::string_view key) const override {
        std::vector<std::string> out = global_;
        auto it = pages_.find(std::string(key));
        if (it != pages_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
        return out;
    }

private:
    std::map<std::string, std::string> files_;
    std::vector<std::string> global_;
    std::map<std::string, std::vector<std::string>> pages_;
};

}  // namespace

std::string mime_type_for(std::string_view key, std::string_view body) {
    auto starts = [&](std::string_view magic) { return body.substr(0, magic.size()) == magic; };
    if (!ends_with(key, ".svg")) {
        if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
        if (starts("wOF2")) return "font/woff2";
        if (starts("wOFF")) return "font/woff";
        if (starts("GIF8")) return "image/gif";
        if (starts("\xff\xd8\xff")) return "image/jpeg";
    }
    if (ends_with(key, ".html")) return "text/html";
    if (ends_with(key, ".css")) return "text/css";
    if (ends_with(key, ".svg")) return "image/svg+xml";
    if (ends_with(key, ".ico")) return "image/vnd.microsoft.icon";
    if (ends_with(key, ".txt")) return "text/plain";
    if (ends_with(key, ".json")) return "application/json";
    if (ends_with(key, ".js") || ends_with(key, ".mjs")) return "text/javascript";
    if (ends_with(key, ".png")) return "image/png";
    if (ends_with(key, ".woff2")) return "font/woff2";
    if (ends_with(key, ".woff")) return "font/woff";
    // Local media reached through the asset protocol.
    static const std::pair<std::string_view, std::string_view> media[] = {
        {".mp4", "audio/mp4"},     {".m4a", "audio/mp4"},   {".wav", "audio/wav"},
        {".mp3", "audio/mpeg"},    {".flac", "audio/flac"}, {".ogg", "audio/ogg"},
        {".aac", "audio/aac"},     {".webm", "audio/webm"}, {".mkv", "video/x-matroska"},
        {".wma", "audio/x-ms-wma"}};
    for (const auto& [ext, type] : media)
        if (ends_with(key, ext)) return std::string(type);
    return "text/html";
}

std::string served_policy(const CspDirectives& configured, const std::vector<std::string>& hashes,
                          std::string& page) {
    CspDirectives csp = configured;
    // The table marks every hash as a script hash; style hashes are allowed by the format only.
    complete_directive(csp, "script-src", replace_nonces(page, SCRIPT_NONCE), hashes);
    complete_directive(csp, "style-src", replace_nonces(page, STYLE_NONCE), {});
    std::string out;
    for (const auto& [name, sources] : csp) {
        if (!out.empty()) out += "; ";
        out += name;
        for (const auto& s : sources) out += " " + s;
    }
    return out;
}

std::optional<ServedAsset> serve_asset(const AssetSource& assets, std::string_view request_path,
                                       const CspDirectives& csp) {
    std::string_view raw = request_path;
    if (auto cut = raw.find_first_of("?#"); cut != std::string_view::npos) raw = raw.substr(0, cut);
    if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
    std::string path = percent_decode(raw);
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";

    std::string key = "/" + path;
    std::optional<std::string> body = assets.get(key);
    for (const std::string& fallback :
         {"/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")}) {
        if (body) break;
        qv::log::debug(TARGET, "Asset {} not found; trying {}", key, fallback);
        key = fallback;
        body = assets.get(key);
    }
    if (!body) return std::nullopt;

    ServedAsset served{key, mime_type_for(key, *body), std::move(*body), std::nullopt};
    if (ends_with(key, ".html")) served.csp = served_policy(csp, assets.script_hashes(key), served.body);
    return served;
}

std::unique_ptr<AssetSource> memory_assets(std::map<std::string, std::string> files,
                                           std::vector<std::string> global_hashes,
                                           std::map<std::string, std::vector<std::string>> page_hashes) {
    return std::make_unique<MemoryAssets>(std::move(files), std::move(global_hashes), std::move(page_hashes));
}

std::unique_ptr<AssetSource> placeholder_assets() {
    // The page script is a file (not inline) so the page policy admits it through 'self'.
    std::map<std::string, std::string> files{
        {"/index.html", R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Quorvantelix v2</title>
<script src="/placeholder.js"></script></head>
<body><h1>Quorvantelix v2</h1>
<p>Status: <code id="status">calling&hellip;</code></p>
<p>Event: <code id="event">waiting&hellip;</code></p></body></html>
)"},
        {"/placeholder.js", R"JS((() => {
  const bridge = window.__QUORVANTELIX_INTERNALS__;
  const show = (id, text) => {
    const el = document.getElementById(id);
    if (el) el.textContent = text;
  };
  const start = async () => {
    let status = null;
    let event = null;
    await bridge.listen('placeholder-echo', (e) => {
      event = e.payload;
      show('event', JSON.stringify(e.payload));
      if (status !== null) bridge.emit('placeholder-ready', { status, event });
    });
    try {
      status = await bridge.invoke('get_transcription_status', {});
      show('status', JSON.stringify(status));
    } catch (err) {
      status = { error: err };
      show('status', 'rejected: ' + JSON.stringify(err));
    }
    await bridge.emit('placeholder-echo', { from: 'page' });
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
)JS"},
    };
    return memory_assets(std::move(files));
}

}  // namespace qv::shell
