#include "shell/drop_paths.hpp"

#include <glib.h>

namespace qv::shell {

std::vector<std::string> drop_paths_from_uri_list(std::string_view uri_list) {
    std::vector<std::string> paths;
    const std::string text(uri_list);
    gchar** uris = g_uri_list_extract_uris(text.c_str());
    if (uris == nullptr) return paths;
    for (gchar** u = uris; *u != nullptr; ++u) {
        if (g_ascii_strncasecmp(*u, "file:", 5) != 0) continue;
        gchar* host = nullptr;
        gchar* file = g_filename_from_uri(*u, &host, nullptr);
        // A file on another machine has no local path, even though its path part looks like one.
        const bool local = host == nullptr || g_ascii_strcasecmp(host, "localhost") == 0;
        if (file != nullptr && local) paths.emplace_back(file);
        g_free(file);
        g_free(host);
    }
    g_strfreev(uris);
    return paths;
}

}  // namespace qv::shell
