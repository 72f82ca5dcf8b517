#pragma once
// What the page is shown in place of a stored API key: eight U+2022 bullets. A save or a call that
// passes the mask back stands for the stored key, so the key itself never has to reach the page.
//
// A stored key belongs to the endpoint it was stored with: the mask stands for it only where a call
// names an endpoint of the same origin (scheme, host and port). Another origin needs its own key
// typed in; a save that moves the endpoint elsewhere with the mask is refused with
// KEY_FOR_OTHER_ENDPOINT, and so is a connection test of another endpoint.
#include <optional>
#include <string>
#include <string_view>

#include "util/http.hpp"

namespace qv::keys {

inline constexpr const char* KEY_MASK = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

inline constexpr const char* KEY_FOR_OTHER_ENDPOINT =
    "The saved API key belongs to another endpoint. Enter the API key for this endpoint.";

inline bool is_mask(const std::optional<std::string>& text) { return text && *text == KEY_MASK; }

// The mask for a stored key; an absent or empty key as it is.
inline std::optional<std::string> masked(const std::optional<std::string>& key) {
    if (key && !key->empty()) return std::string(KEY_MASK);
    return key;
}

// True when `endpoint` reaches the same server as `stored_endpoint`, the one a key was stored with;
// an endpoint that is no http(s) URL reaches none.
inline bool same_origin(std::string_view stored_endpoint, std::string_view endpoint) {
    auto stored = http::origin(stored_endpoint);
    auto named = http::origin(endpoint);
    return stored && named && *stored == *named;
}

}  // namespace qv::keys
