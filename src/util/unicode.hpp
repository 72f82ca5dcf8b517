#pragma once
// Unicode text helpers over UTF-8, backed by ICU.
//
// - `is_white_space` is the White_Space property of one character.
// - `trim_unicode` drops characters with the White_Space property at both ends, `trim_end_unicode`
//   at the end only; both stop at a byte that is not UTF-8.
// - `to_lower_unicode` applies full Unicode lower-casing (root locale, so "İ" becomes "i̇" and
//   "ẞ" becomes "ß"); bytes that are not UTF-8 become U+FFFD.
// - `decode_lossy` keeps well-formed UTF-8 and writes U+FFFD for each maximal ill-formed subpart
//   (so a character cut off at the end of the text is one U+FFFD); `replace_ill_formed_bytes` writes
//   one U+FFFD for every byte that starts no well-formed character (so a cut-off character of three
//   bytes is two).
// - `code_points` decodes UTF-8 into its characters, each with the byte span it came from; an
//   ill-formed subpart is one element with a negative code point.
// - `is_continuation_byte` tells the bytes that continue a character (10xxxxxx) from those that
//   start one, for cutting text at character boundaries; `character_count` counts the bytes that
//   start one (the characters of well-formed UTF-8); `cut_at_boundary` keeps at most `limit` bytes,
//   fewer when the limit falls inside a character.
// - `split_white_space` cuts text into words, the runs of characters without the White_Space
//   property: runs of white space make no empty words, and bytes that are not UTF-8 belong to words.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::unicode {

constexpr bool is_continuation_byte(char b) { return (static_cast<unsigned char>(b) & 0xC0) == 0x80; }
std::size_t character_count(std::string_view text);
std::string cut_at_boundary(std::string_view text, std::size_t limit);
bool is_white_space(char32_t c);
std::string_view trim_unicode(std::string_view text);
std::string_view trim_end_unicode(std::string_view text);
std::string to_lower_unicode(std::string_view text);
std::string decode_lossy(std::string_view bytes);
std::string replace_ill_formed_bytes(std::string_view bytes);

struct CodePoint {
    std::int32_t c;  // as ICU's UChar32
    std::size_t begin;
    std::size_t end;
};
std::vector<CodePoint> code_points(std::string_view text);
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace qv::unicode
