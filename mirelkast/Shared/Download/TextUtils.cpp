/*
 * Converts between UTF-8 bytes and code points, so that text can be examined one character at a
 * time, as trimmed does with isWhitespaceOrNewline. Bytes go through decodeUTF8 first, and
 * encodeUTF8 turns the result back into bytes. The functions share no state, and a strict decode
 * is the one call that can report failure.
 */
#include "Shared/Download/TextUtils.hpp"

#include <algorithm>

namespace mirelkast::TextUtils {

// Decodes UTF-8 into code points; invalid sequences become U+FFFD, or make it fail when `strict`.
std::optional<std::u32string> decodeUTF8(const std::string& bytes, bool strict) {
    std::u32string out;
    size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        int extra = 0;
        char32_t cp = 0;
        // The smallest code point allowed for the sequence length. C0 80 decodes to 0, which is
        // below 0x80, and is refused as an overlong form.
        char32_t minimum = 0;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, cp = c & 0x1F, minimum = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, cp = c & 0x0F, minimum = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, cp = c & 0x07, minimum = 0x10000;
        } else {
            if (strict) return std::nullopt;
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // Every continuation byte must be there.
        bool valid = i + static_cast<size_t>(extra) < bytes.size();
        // After the loop, j is the number of bytes a bad sequence uses up. E2 41 42 stops at j =
        // 1, so 41 is read again as a letter, while the surrogate ED A0 80 ends at j = 3 and
        // becomes a single U+FFFD.
        size_t j = 1;
        for (; valid && j <= static_cast<size_t>(extra); ++j) {
            const auto next = static_cast<unsigned char>(bytes[i + j]);
            if ((next & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            cp = (cp << 6) | (next & 0x3F);
        }
        if (valid && (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
        if (!valid) {
            if (strict) return std::nullopt;
            out.push_back(0xFFFD);
            i += std::max<size_t>(j, 1);
            continue;
        }
        out.push_back(cp);
        i += static_cast<size_t>(extra) + 1;
    }
    return out;
}

bool isWhitespaceOrNewline(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::u32string trimmed(const std::u32string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isWhitespaceOrNewline(text[begin])) ++begin;
    while (end > begin && isWhitespaceOrNewline(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// Expects code points such as decodeUTF8 produces; surrogates are not filtered here. U+20AC takes
// the three-byte branch, where its parts 2, 02 and 2C give E2 82 AC.
std::string encodeUTF8(const std::u32string& text) {
    std::string out;
    for (char32_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

}  // namespace mirelkast::TextUtils
