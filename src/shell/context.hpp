#pragma once
// The application context: the fixed record the shell needs before it opens anything (identity,
// the main window, the page policy, the asset protocol's scope, the embedded frontend, the icon).
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/assets.hpp"

namespace qv::shell {

enum class Theme { Light, Dark };

struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";  // a page of the embedded frontend
    std::string title;
    int width = 800;
    int height = 600;
    Theme theme = Theme::Light;
    bool resizable = true;
    bool visible = true;
    bool file_drop = true;
};

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

struct Context {
    std::string product_name;
    // The name a user reads (notifications, dialogs the page gives no title); the product name when
    // empty.
    std::string display_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    CspDirectives csp;
    // Globs of files the asset protocol serves ("$APPDATA/**").
    std::vector<std::string> asset_scope;
    std::shared_ptr<const AssetSource> assets;
    Image icon;
    // When set, the plugin commands ("plugin:store|get") pages may call; others are refused with
    // "Command {} not allowed by ACL". The application's own commands never pass through it.
    std::optional<std::set<std::string>> plugin_allow_list;
};

inline const std::string& display_name(const Context& context) {
    return context.display_name.empty() ? context.product_name : context.display_name;
}

}  // namespace qv::shell
