// Dropped files arrive on the web view as a text/uri-list; the page only ever sees local paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::shell {

// The local file paths named by a text/uri-list (RFC 2483: one URI per line, "#" lines are
// comments), in their order. Percent escapes are decoded; URIs of other schemes and file URIs of
// another host are left out.
std::vector<std::string> drop_paths_from_uri_list(std::string_view uri_list);

}  // namespace qv::shell
