#include "app/context.hpp"

#include <fmt/format.h>

#include <cmath>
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

// 5 x 7 glyphs of the icon's text.
constexpr const char* GLYPH_V[7] = {"X...X", "X...X", "X...X", "X...X", ".X.X.", ".X.X.", "..X.."};
constexpr const char* GLYPH_2[7] = {".XXX.", "X...X", "....X", "...X.", "..X..", ".X...", "XXXXX"};

}  // namespace

qv::shell::Image app_icon() {
    constexpr int N = 512;
    qv::shell::Image img{N, N, std::vector<std::uint8_t>(N * N * 4)};
    auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        std::size_t i = (static_cast<std::size_t>(y) * N + x) * 4;
        img.rgba[i] = r;
        img.rgba[i + 1] = g;
        img.rgba[i + 2] = b;
        img.rgba[i + 3] = 255;
    };
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) put(x, y, 0x14, 0x14, 0x16);  // near-black square
    // The shield: straight sides down to mid-height, then a curve to the point.
    const double cx = N / 2.0, top = 70, mid = 280, bottom = 460, half = 170;
    for (int y = static_cast<int>(top); y < static_cast<int>(bottom); ++y) {
        double w =
            y < mid ? half : half * std::sqrt(std::max(0.0, 1.0 - std::pow((y - mid) / (bottom - mid), 2)));
        for (int x = static_cast<int>(cx - w); x < static_cast<int>(cx + w); ++x) {
            if (y < top + 70)
                put(x, y, 0xF2, 0x8C, 0x28);  // orange top band
            else
                put(x, y, 0xD9, 0xDB, 0xDE);  // light grey
        }
    }
    // "v2" in dark letters on the shield.
    const int scale = 16, gx = static_cast<int>(cx) - (11 * scale) / 2, gy = 220;
    auto glyph = [&](const char* const* rows, int ox) {
        for (int r = 0; r < 7; ++r)
            for (int c = 0; c < 5; ++c)
                if (rows[r][c] == 'X')
                    for (int dy = 0; dy < scale; ++dy)
                        for (int dx = 0; dx < scale; ++dx)
                            put(ox + c * scale + dx, gy + r * scale + dy, 0x1E, 0x1E, 0x22);
    };
    glyph(GLYPH_V, gx);
    glyph(GLYPH_2, gx + 6 * scale);
    return img;
}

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
