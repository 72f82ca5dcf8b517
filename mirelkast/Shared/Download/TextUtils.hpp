#pragma once
// UTF-8 decoding and the white-space trimming the download layer uses on answers from the network.
#include <optional>
#include <string>

namespace mirelkast::TextUtils {

// Code points of UTF-8 bytes; invalid sequences become U+FFFD, or make a strict decode fail.
std::optional<std::u32string> decodeUTF8(const std::string& bytes, bool strict);
std::string encodeUTF8(const std::u32string& text);
bool isWhitespaceOrNewline(char32_t c);
// Without white space and line breaks at both ends.
std::u32string trimmed(const std::u32string& text);

}  // namespace mirelkast::TextUtils
