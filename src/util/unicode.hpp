#pragma once
// Unicode text helpers over UTF-8, backed by ICU.
//
// - `trim_unicode` drops characters with the White_Space property at both ends.
// - `to_lower_unicode` applies full Unicode lower-casing (root locale, so "İ" becomes "i̇" and
//   "ẞ" becomes "ß"); bytes that are not UTF-8 become U+FFFD.
// - `decode_lossy` keeps well-formed UTF-8 and writes U+FFFD for each maximal ill-formed subpart
//   (so a character cut off at the end of the text is one U+FFFD).
#include <string>
#include <string_view>

namespace qv::unicode {

std::string_view trim_unicode(std::string_view text);
std::string to_lower_unicode(std::string_view text);
std::string decode_lossy(std::string_view bytes);

}  // namespace qv::unicode
