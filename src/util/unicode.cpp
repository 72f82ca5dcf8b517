/*
 * Walks UTF-8 with ICU's U8_NEXT and U8_PREV, which move an index over one character and give a
 * negative value for ill-formed bytes; each function decides what such a value means for it. No
 * state is kept between calls. The trimming and splitting functions return views into the caller's
 * text, which must outlive them, while the others build new strings. ICU indexes are int32_t, so a
 * text has to be shorter than 2 GiB.
 */
#include "util/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace qv::unicode {

std::size_t character_count(std::string_view text) {
    std::size_t n = 0;
    for (char b : text) n += is_continuation_byte(b) ? 0 : 1;
    return n;
}

std::string cut_at_boundary(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    // The early return leaves text[end] readable: it is the first byte to be dropped. If it
    // continues a character, the cut would split that character, so the cut moves back to its
    // first byte. With the two bytes of "é" and a limit of 1, end goes from 1 to 0 and the result
    // is empty.
    std::size_t end = limit;
    while (end > 0 && is_continuation_byte(text[end])) --end;
    return std::string(text.substr(0, end));
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

std::string_view trim_end_unicode(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t end = static_cast<int32_t>(text.size());
    while (end > 0) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(s, 0, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return text.substr(0, static_cast<std::size_t>(end));
}

std::string_view trim_unicode(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto len = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < len) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, len, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    int32_t end = len;
    // Stopping at begin matters for a text of nothing but white space: begin is then already len,
    // this loop does not run and the view is empty.
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(s, begin, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string to_lower_unicode(std::string_view text) {
    bool ascii = true;
    for (char ch : text) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
    std::string out;
    // ASCII letters have the same lower case in the root locale, so this path gives ICU's result
    // without converting to UTF-16 and back.
    if (ascii) {
        out.assign(text);
        for (char& ch : out)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        return out;
    }
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    u.toUTF8String(out);
    return out;
}

namespace {

// Well-formed characters kept, U+FFFD for what is not: for each maximal ill-formed subpart, or for
// each byte that starts no character (`per_byte`).
std::string replace_ill_formed(std::string_view bytes, bool per_byte) {
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto len = static_cast<int32_t>(bytes.size());
    std::string out;
    out.reserve(bytes.size());
    int32_t i = 0;
    while (i < len) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, len, c);
        if (c < 0) {
            out += "\xEF\xBF\xBD";
            // With E2 82 at the end of the text, U8_NEXT takes both bytes at once; going back to
            // start + 1 reads 82 again and gives it its own U+FFFD.
            if (per_byte) i = start + 1;  // the next byte may start a character
        } else {
            out.append(bytes.data() + start, static_cast<std::size_t>(i - start));
        }
    }
    return out;
}

}  // namespace

std::string decode_lossy(std::string_view bytes) { return replace_ill_formed(bytes, false); }

std::string replace_ill_formed_bytes(std::string_view bytes) { return replace_ill_formed(bytes, true); }

std::vector<CodePoint> code_points(std::string_view text) {
    std::vector<CodePoint> out;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto len = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < len) {
        const int32_t begin = i;
        UChar32 c;
        U8_NEXT(s, i, len, c);
        // U8_NEXT has moved i past the character, so each span ends where the next begins and
        // together they cover the text.
        out.push_back({c, static_cast<std::size_t>(begin), static_cast<std::size_t>(i)});
    }
    return out;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto len = static_cast<int32_t>(text.size());
    // -1 means "not inside a word"; 0 cannot serve, being a valid start.
    int32_t i = 0, word_start = -1;
    while (i < len) {
        const int32_t at = i;
        UChar32 c;
        U8_NEXT(s, i, len, c);
        const bool space = c >= 0 && u_isUWhiteSpace(c);
        if (space && word_start >= 0) {
            words.push_back(
                text.substr(static_cast<std::size_t>(word_start), static_cast<std::size_t>(at - word_start)));
            word_start = -1;
        } else if (!space && word_start < 0) {
            word_start = at;
        }
    }
    // A word that runs to the end of the text has no white space after it to close it in the loop.
    if (word_start >= 0) words.push_back(text.substr(static_cast<std::size_t>(word_start)));
    return words;
}

}  // namespace qv::unicode
