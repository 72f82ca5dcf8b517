#include "summary/processor/transcript.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "util/unicode.hpp"

namespace qv::summary::processor {

namespace {

const Regex& number_regex() {
    static const Regex re(R"((\d{1,3}(?:[ \x{a0}\x{202f},.]\d{3})+|\d+(?:[.,]\d+)?)(\s?[kK]\b)?)");
    return re;
}

const Regex& thousands_regex() {
    static const Regex re(R"(^\d{1,3}(?:[ \x{a0}\x{202f},.]\d{3})+$)");
    return re;
}

bool is_white_space(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

std::optional<std::uint32_t> parse_u32(std::string_view digits) {
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return v;
}

// ASCII digits with at most one "." between digits.
std::optional<double> parse_decimal(std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.') return std::nullopt;
    for (char c : s)
        if ((c < '0' || c > '9') && c != '.') return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// A whole-word occurrence of `needle` in `hay` (both lower case).
bool occurs_as_word(std::string_view hay, std::string_view needle) {
    if (needle.empty()) return false;
    for (std::size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) {
        const bool before_ok = at == 0 || !is_alphanumeric(char_before(hay, at).first);
        const std::size_t end = at + needle.size();
        const bool after_ok = end >= hay.size() || !is_alphanumeric(char_at(hay, end).first);
        if (before_ok && after_ok) return true;
    }
    return false;
}

}  // namespace

std::pair<char32_t, std::size_t> char_at(std::string_view text, std::size_t at) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    std::int32_t i = static_cast<std::int32_t>(at);
    const auto length = static_cast<std::int32_t>(text.size());
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) return {0xFFFD, 1};
    return {static_cast<char32_t>(c), static_cast<std::size_t>(i) - at};
}

std::pair<char32_t, std::size_t> char_before(std::string_view text, std::size_t at) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    std::int32_t i = static_cast<std::int32_t>(at);
    UChar32 c = 0;
    U8_PREV(s, 0, i, c);
    if (c < 0) return {0xFFFD, 1};
    return {static_cast<char32_t>(c), at - static_cast<std::size_t>(i)};
}

bool is_alphabetic(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (is_alphabetic(c)) return true;
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string_view trim(std::string_view text) { return unicode::trim_unicode(text); }

std::string_view trim_start(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        auto [c, n] = char_at(text, at);
        if (!is_white_space(c)) break;
        at += n;
    }
    return text.substr(at);
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        auto [c, n] = char_before(text, end);
        if (!is_white_space(c)) break;
        end -= n;
    }
    return text.substr(0, end);
}

const Regex& timestamp_regex() {
    static const Regex re(R"(\[(\d{1,3}):([0-5]\d)(?:\s*[–-]\s*\[?\d{1,3}:[0-5]\d\]?)?\])");
    return re;
}

const Regex& bare_time_regex() {
    static const Regex re(R"((?:^|[^\d:])(\d{1,3}):([0-5]\d)(?:[^\d:]|$))");
    return re;
}

const Regex& time_text_regex() {
    static const Regex re(R"(\d{1,3}:[0-5]\d)");
    return re;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line =
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

std::optional<std::uint32_t> stamp_seconds(const Match& m, std::string_view subject) {
    if (!m.has(1) || !m.has(2)) return std::nullopt;
    auto minutes = parse_u32(m.str(subject, 1));
    auto seconds = parse_u32(m.str(subject, 2));
    if (!minutes || !seconds) return std::nullopt;
    return *minutes * 60 + *seconds;
}

std::vector<Spoken> parse_spoken(std::string_view transcript) {
    std::vector<Spoken> rows;
    for (std::string_view line : split_lines(transcript)) {
        auto m = timestamp_regex().find(line);
        if (!m) continue;
        auto seconds = stamp_seconds(*m, line);
        if (!seconds) continue;
        std::string_view rest = trim_start(line.substr(m->end()));
        Spoken row;
        row.seconds = *seconds;
        const std::size_t close = rest.starts_with('[') ? rest.find(']', 1) : std::string_view::npos;
        if (close != std::string_view::npos) {
            row.speaker = std::string(trim(rest.substr(1, close - 1)));
            row.text = std::string(trim(rest.substr(close + 1)));
        } else {
            row.text = std::string(rest);
        }
        row.words = words(row.text);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<std::string> words(std::string_view text) {
    const std::string lower = unicode::to_lower_unicode(text);
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < lower.size()) {
        auto [c, n] = char_at(lower, at);
        if (!is_alphanumeric(c)) {
            at += n;
            continue;
        }
        const std::size_t start = at;
        std::size_t chars = 0;
        while (at < lower.size()) {
            auto [d, m] = char_at(lower, at);
            if (!is_alphanumeric(d)) break;
            at += m;
            ++chars;
        }
        std::string_view run = std::string_view(lower).substr(start, at - start);
        if (chars >= 2) {
            out.emplace_back(run);
        } else if (run == "n" && at < lower.size()) {
            auto [next, len] = char_at(lower, at);
            if (next == U'\'' || next == U'\u2019') out.emplace_back("ne");
        }
    }
    return out;
}

std::vector<std::uint32_t> row_times(std::string_view text) {
    std::vector<std::uint32_t> out;
    for (const Match& m : bare_time_regex().find_all(text))
        if (auto s = stamp_seconds(m, text)) out.push_back(*s);
    return out;
}

bool same_value(double a, double b) { return std::fabs(a - b) < 1e-9; }

std::vector<Figure> figures_at(std::string_view text) {
    std::vector<Figure> out;
    for (const Match& m : number_regex().find_all(text)) {
        const std::size_t g1 = m.begin(1);
        if (g1 > 0 && is_alphanumeric(char_before(text, g1).first)) continue;
        const std::string_view digits = m.str(text, 1);
        std::optional<double> value;
        if (thousands_regex().is_match(digits)) {
            std::string ascii;
            for (char c : digits)
                if (c >= '0' && c <= '9') ascii += c;
            value = parse_decimal(ascii);
        } else {
            std::string dotted(digits);
            std::replace(dotted.begin(), dotted.end(), ',', '.');
            value = parse_decimal(dotted);
        }
        if (!value) continue;
        if (m.has(2)) *value *= 1000;
        const std::string_view before = trim_end(text.substr(0, g1));
        const std::string_view after = trim_start(text.substr(m.end()));
        const std::string after_lc = unicode::to_lower_unicode(after);
        std::optional<Unit> unit;
        if (before.ends_with("€") || before.ends_with("$")) {
            unit = Unit::Currency;
        } else {
            for (const char* p : {"€", "$", "eur", "balle", "dollar"})
                if (after_lc.starts_with(p)) unit = Unit::Currency;
            if (!unit && (after_lc.starts_with("crédit") || after_lc.starts_with("credit")))
                unit = Unit::Credits;
            if (!unit && (after_lc.starts_with("%") || after_lc.starts_with("pour cent") ||
                          after_lc.starts_with("percent")))
                unit = Unit::Percent;
        }
        Figure f{*value, unit, g1, m.end()};
        if (unit && !after.empty()) {
            const std::size_t after_at = text.size() - after.size();
            auto [first, len] = char_at(after, 0);
            if (first == U'$' || first == U'%' || first == U'€') {
                f.end = after_at + len;
            } else {
                std::size_t run = 0;
                while (run < after.size()) {
                    auto [c, n] = char_at(after, run);
                    if (!is_alphabetic(c)) break;
                    run += n;
                }
                if (run > 0) f.end = after_at + run;
            }
        }
        out.push_back(f);
    }
    return out;
}

bool heading_is(std::string_view line, const std::vector<std::string_view>& names) {
    std::string_view t = trim(line);
    while (!t.empty() && (t.front() == '#' || t.front() == '*')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == '#' || t.back() == '*')) t.remove_suffix(1);
    t = trim(t);
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::string_view name : names) {
        if (name.size() != t.size()) continue;
        if (std::equal(t.begin(), t.end(), name.begin(),
                       [&](char a, char b) { return lower(a) == lower(b); }))
            return true;
    }
    return false;
}

bool is_unknown_speaker(std::string_view label) {
    const std::string l = unicode::to_lower_unicode(label);
    return l.empty() || l.starts_with("unknown") || l.find(":unknown") != std::string::npos;
}

bool names_speaker(std::string_view text, std::string_view label) {
    const std::string t = unicode::to_lower_unicode(text);
    const std::string l = unicode::to_lower_unicode(label);
    if (l.empty() || l.starts_with("unknown")) return false;
    const std::size_t paren = l.find(" (");
    const std::string_view name = trim(std::string_view(l).substr(0, paren));
    if (occurs_as_word(t, name)) return true;
    const std::size_t open = l.find('(');
    if (open == std::string::npos) return false;
    std::string_view alias = std::string_view(l).substr(open + 1);
    while (alias.ends_with(')')) alias.remove_suffix(1);
    return occurs_as_word(t, trim(alias));
}

std::pair<std::size_t, std::vector<std::size_t>> in_order_match(const std::vector<std::string>& a,
                                                                const std::vector<std::string>& b) {
    const std::size_t rows = a.size() + 1, cols = b.size() + 1;
    std::vector<std::size_t> table(rows * cols, 0);
    auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return table[i * cols + j]; };
    for (std::size_t i = 1; i < rows; ++i)
        for (std::size_t j = 1; j < cols; ++j)
            at(i, j) = a[i - 1] == b[j - 1] ? at(i - 1, j - 1) + 1 : std::max(at(i - 1, j), at(i, j - 1));
    std::vector<std::size_t> positions;
    std::size_t i = a.size(), j = b.size();
    while (i > 0 && j > 0) {
        if (a[i - 1] == b[j - 1] && at(i, j) == at(i - 1, j - 1) + 1) {
            positions.push_back(j - 1);
            --i;
            --j;
        } else if (at(i - 1, j) < at(i, j - 1)) {
            --j;
        } else {
            --i;
        }
    }
    std::reverse(positions.begin(), positions.end());
    return {at(a.size(), b.size()), std::move(positions)};
}

}  // namespace qv::summary::processor
