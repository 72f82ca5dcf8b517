#include <algorithm>
#include <cmath>

#include "app/context.hpp"

// The application icon on its own, so the build's icon writer links only this file.
namespace app_lib {
namespace {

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

}  // namespace app_lib
