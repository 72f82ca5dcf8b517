#pragma once
// What the page is shown in place of a stored API key: eight U+2022 bullets. A save or a call that
// passes the mask back stands for the stored key, so the key itself never has to reach the page.
#include <optional>
#include <string>

namespace qv::keys {

inline constexpr const char* KEY_MASK = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

inline bool is_mask(const std::optional<std::string>& text) { return text && *text == KEY_MASK; }

// The mask for a stored key; an absent or empty key as it is.
inline std::optional<std::string> masked(const std::optional<std::string>& key) {
    if (key && !key->empty()) return std::string(KEY_MASK);
    return key;
}

}  // namespace qv::keys
