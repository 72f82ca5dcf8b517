// Writes the application icon, the same artwork the window and the tray show, as PNG files: the
// resources' icons/icon.png at full size and the desktop theme's hicolor sizes.
//   qv_icon_gen <resources icons folder> <hicolor folder>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "app/context.hpp"

namespace fs = std::filesystem;

namespace {

bool save(GdkPixbuf* pixbuf, const fs::path& file) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    GError* error = nullptr;
    if (!gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr)) {
        std::fprintf(stderr, "qv_icon_gen: %s: %s\n", file.c_str(), error ? error->message : "cannot write");
        if (error) g_error_free(error);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: qv_icon_gen <icons folder> <hicolor folder>\n");
        return 2;
    }
    qv::shell::Image icon = app_lib::app_icon();
    GdkPixbuf* full = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                               icon.height, icon.width * 4, nullptr, nullptr);
    bool ok = save(full, fs::path(argv[1]) / "icon.png");
    for (int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
        GdkPixbuf* scaled = size == icon.width ? g_object_ref(full)
                                               : gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_HYPER);
        const std::string dim = std::to_string(size) + "x" + std::to_string(size);
        ok = save(scaled, fs::path(argv[2]) / dim / "apps" / (std::string(app_lib::IDENTIFIER) + ".png")) &&
             ok;
        g_object_unref(scaled);
    }
    g_object_unref(full);
    return ok ? 0 : 1;
}
