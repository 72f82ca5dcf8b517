#pragma once
// How much of an outside value a log line or an error text quotes.
//
//   cut(value) -> value, or its first 256 bytes followed by "…"
#include <cstddef>
#include <string>
#include <string_view>

#include "util/unicode.hpp"

namespace qv::text {

inline constexpr std::size_t QUOTED_VALUE_BYTES = 256;

// `s` when it is at most `limit` bytes long; otherwise its first `limit` bytes (fewer when that would
// split a UTF-8 sequence) followed by "…".
inline std::string cut(std::string_view s, std::size_t limit = QUOTED_VALUE_BYTES) {
    if (s.size() <= limit) return std::string(s);
    std::size_t end = limit;
    // Back up to the first byte of the character that crosses the limit.
    for (std::size_t back = 0; back < 3 && end > 0 && unicode::is_continuation_byte(s[end]); ++back) --end;
    return std::string(s.substr(0, end)) + "\xE2\x80\xA6";
}

}  // namespace qv::text
