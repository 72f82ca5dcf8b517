#include "app/context.hpp"

#include <fmt/format.h>

#include <regex>

#include "assets/acl.hpp"

namespace app_lib {
namespace {

bool is_semver(const std::string& v) {
    static const std::regex re(
        R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$)");
    return std::regex_match(v, re);
}

bool is_url(const std::string& u) {
    static const std::regex re(R"(^https?://[A-Za-z0-9.-]+(:\d{1,5})?(/.*)?$)");
    return std::regex_match(u, re);
}

}  // namespace

qv::expected<qv::shell::Context, std::string> generate_context() {
    if (!is_semver(VERSION)) return qv::unexpected(fmt::format("invalid version {}", VERSION));
    if (!is_url(DEV_URL))
        return qv::unexpected(fmt::format("invalid development server address {}", DEV_URL));

    qv::shell::Context ctx;
    ctx.product_name = PRODUCT_NAME;
    ctx.display_name = DISPLAY_NAME;
    ctx.version = VERSION;
    ctx.identifier = IDENTIFIER;

    qv::shell::WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    main.title = DISPLAY_NAME;
    main.width = 1100;
    main.height = 700;
    main.theme = qv::shell::Theme::Light;
    main.file_drop = true;
    ctx.windows.push_back(main);

    ctx.csp = {
        {"default-src", {"'self'"}},
        {"connect-src",
         {"'self'", "http://localhost:11434", "http://localhost:5167", "http://localhost:8178",
          "https://ollama.com"}},
        {"img-src", {"'self'", "asset:", "https://asset.localhost", "data:"}},
        {"media-src", {"'self'", "asset:", "http://asset.localhost", "https://asset.localhost"}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
    };
    // No folder is served as a whole: the page loads local files only as single grants (a meeting's
    // audio), so the database and the settings beside it never reach the page.
    ctx.asset_scope = {};
    ctx.assets = qv::shell::embedded_assets();
    // The main window's capability, resolved at build into the plugin commands it may call.
    ctx.plugin_allow_list.emplace();
    for (auto key : qv::assets::acl::allowed_keys()) ctx.plugin_allow_list->emplace(key);
    ctx.icon = app_icon();
    return ctx;
}

}  // namespace app_lib
