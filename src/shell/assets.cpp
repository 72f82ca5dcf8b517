#include "shell/assets.hpp"

#include <fmt/format.h>

#include "assets/serve.hpp"
#include "assets/table.hpp"
#include "util/log.hpp"

namespace qv::shell {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// The generated table compiled into the program.
class EmbeddedAssets final : public AssetSource {
public:
    std::optional<std::string> get(std::string_view key) const override {
        return qv::assets::embedded_table().get(key);
    }
    std::vector<std::string> keys() const override {
        std::vector<std::string> out;
        for (const auto& [key, bytes] : qv::assets::embedded_table().entries()) out.emplace_back(key);
        return out;
    }
    std::vector<std::string> script_hashes(std::string_view key) const override {
        return qv::assets::embedded_table().script_hashes(key);
    }
};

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
    return qv::assets::content_type(key, body);
}

std::string served_policy(const CspDirectives& configured, const std::vector<std::string>& hashes,
                          std::string& page) {
    return qv::assets::compose_policy(configured, hashes, page);
}

std::optional<ServedAsset> serve_asset(const AssetSource& assets, std::string_view request_path,
                                       const CspDirectives& csp) {
    // A missing entry or one whose stream does not decode counts as absent.
    std::optional<std::string> body;
    std::string body_key;
    auto key = qv::assets::resolve_key(request_path, [&](std::string_view k) {
        body = assets.get(k);
        body_key = k;
        return body.has_value();
    });
    if (!key || !body || body_key != *key) return std::nullopt;

    ServedAsset served{*key, mime_type_for(*key, *body), std::move(*body), std::nullopt};
    if (ends_with(*key, ".html")) {
        served.body = qv::assets::sanitize_utf8(served.body);
        served.csp = served_policy(csp, assets.script_hashes(*key), served.body);
    }
    return served;
}

std::unique_ptr<AssetSource> embedded_assets() { return std::make_unique<EmbeddedAssets>(); }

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
