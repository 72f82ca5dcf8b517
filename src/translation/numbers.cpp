/*
 * Finds the numbers in a text and tells which of a source sentence's numbers its translation
 * lacks. A pattern picks out the digit runs; plain ones are parsed directly, and those with
 * separators are first sorted into thousands groups and decimals. Both routes end in one canonical
 * spelling, so "1,234" and "1234" compare as equal strings, and figures written as words are
 * appended after them. The comparison runs the same extraction over the translation and looks each
 * source figure up in the result.
 */
#include "translation/numbers.hpp"

#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_set>

namespace qv::translation::numbers {

namespace {

// A separator is taken only between digits, so the full stop in "It is 5." stays out, and "3, 4"
// gives two matches because a comma and a space are two characters.
const summary::Regex& DIGIT_RE() {
    static const summary::Regex re(R"(\d+(?:[.,\s]\d+)*)");
    return re;
}

// Lets "both" stand for a 2 of the source, as in "les deux".
const summary::Regex& EN_BOTH() {
    static const summary::Regex re(R"((?i)\bboth\b)");
    return re;
}

// The French word table has no entry for "un", so a one counts only when stressed, as in
// "seulement un" or "une seule".
const summary::Regex& FR_EXPLICIT_ONE() {
    static const summary::Regex re(
        "(?i)\\b(?:(?:seulement|uniquement|exactement|juste)\\s+(?:d['\u2019])?(?:un|une)\\b|(?:un|une)\\s+"
        "seul(?:e)?\\b)");
    return re;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Includes the no-break spaces U+00A0 and U+202F, which French typography puts between thousands.
bool is_white_space(UChar32 c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The shortest round-trip digits of `v` written out in plain decimal notation.
std::string plain_decimal(double v) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    if (ec != std::errc()) return {};
    const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    const auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (is_ascii_digit(c)) digits += c;
    int exponent = 0;
    // from_chars accepts a minus but no plus, so a plus sign is stepped over.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
    // The value is digits[0].digits[1..] × 10^exponent.
    const int point = exponent + 1;  // digits before the decimal point
    std::string out;
    // 1e-7 has the digits "1" and point -6, giving "0." plus six zeros plus "1". 1234.56 has point
    // 4 and is cut after its fourth digit.
    if (point <= 0) {
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
              digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

std::string canonical(double v) {
    const double whole = std::trunc(v);
    if (std::fabs(v - whole) < std::numeric_limits<double>::epsilon()) {
        // Casting a double of 2^63 or more to int64 is undefined, so such values all become the
        // largest int64.
        if (whole >= 9223372036854775807.0) return std::to_string(std::numeric_limits<std::int64_t>::max());
        return std::to_string(static_cast<std::int64_t>(whole));
    }
    return plain_decimal(v);
}

// A number text of ASCII digits with at most one point; none when it holds no digit.
std::optional<double> read_number(const std::string& text) {
    if (text.find_first_of("0123456789") == std::string::npos) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // A digit run too large for a double gives no figure.
    if (ec == std::errc::result_out_of_range) return std::nullopt;
    if (ec == std::errc() && end == text.data() + text.size()) return v;
    // from_chars wants a digit before the point (".5"), and "5." is read as 5 by it already.
    const std::string padded = "0" + text;
    auto [end2, ec2] = std::from_chars(padded.data(), padded.data() + padded.size(), v);
    if (ec2 != std::errc() || end2 != padded.data() + padded.size()) return std::nullopt;
    return v;
}

// One match of the digit pattern that is not all ASCII digits: its figures.
void read_grouped(std::string_view match, Figures& out) {
    // There is one more group than separators: separators[k] stands between groups[k] and groups[k
    // + 1].
    std::vector<std::string> groups(1);
    std::vector<std::string> separators;
    for (std::size_t i = 0; i < match.size();) {
        if (is_ascii_digit(match[i])) {
            groups.back() += match[i++];
            continue;
        }
        const std::size_t start = i;
        UChar32 c = 0;
        U8_NEXT(match.data(), i, match.size(), c);
        separators.push_back(is_white_space(c) ? std::string(" ")
                                               : std::string(match.substr(start, i - start)));
        groups.emplace_back();
    }
    // Joins groups first to last into one number. The final group is a thousands group if it has
    // three digits and all separators agree, or if a space precedes it; otherwise it is the
    // decimal part. "1.234" gives 1234, "12,5" gives 12.5 and "1,234.56" gives 1234.56.
    auto emit = [&out](std::size_t first, std::size_t last, const std::vector<std::string>& groups,
                       const std::vector<std::string>& separators) {
        std::string number;
        if (first == last) {
            number = groups[first];
        } else {
            const std::string& s = separators[last - 1];
            bool uniform = true;
            for (std::size_t k = first; k < last; ++k) uniform = uniform && separators[k] == s;
            const bool thousands = (uniform && groups[last].size() == 3) || s == " ";
            for (std::size_t k = first; k < last; ++k) number += groups[k];
            if (!thousands) number += '.';
            number += groups[last];
        }
        if (auto v = read_number(number)) out.push_back(canonical(*v));
    };
    std::size_t segment_start = 0;
    for (std::size_t g = 1; g < groups.size(); ++g) {
        // A space can only group thousands, so one followed by other than three digits starts a
        // new number: "10 000 25" gives 10000 and 25.
        if (separators[g - 1] == " " && groups[g].size() != 3) {
            emit(segment_start, g - 1, groups, separators);
            segment_start = g;
        }
    }
    emit(segment_start, groups.size() - 1, groups, separators);
}

}  // namespace

const summary::Regex& FR_AMBIGUOUS_NEUF() {
    static const summary::Regex re(
        "(?i)\\b(?:dossier|fichier|document|contrat|projet|serveur|ordinateur|produit|mod\u00e8le|modele|"
        "b\u00e2timent|batiment|appartement|v\u00e9hicule|vehicule|mat\u00e9riel|materiel|\u00e9quipement|"
        "equipement|logiciel|syst\u00e8me|systeme|bureau|livre)\\s+neuf\\b");
    return re;
}

Figures extract_numbers(std::string_view text, std::string_view language) {
    Figures out;
    for (const summary::Match& m : DIGIT_RE().find_all(text)) {
        const std::string_view match = m.str(text);
        bool ascii = true;
        for (char c : match) ascii = ascii && is_ascii_digit(c);
        if (ascii) {
            if (auto v = read_number(std::string(match))) out.push_back(canonical(*v));
        } else {
            read_grouped(match, out);
        }
    }
    Figures words = extract_word_numbers(text, language);
    out.insert(out.end(), std::make_move_iterator(words.begin()), std::make_move_iterator(words.end()));
    return out;
}

Figures find_missing_numbers(const Figures& source, std::string_view translation, std::string_view target) {
    if (source.empty()) return {};
    Figures found = extract_numbers(translation, target);
    std::unordered_set<std::string> present(found.begin(), found.end());
    // These go only into the lookup set, so they can satisfy a source figure but are not extracted
    // as figures.
    if (target == "en" && EN_BOTH().is_match(translation)) present.insert("2");
    if (target == "fr" && FR_EXPLICIT_ONE().is_match(translation)) present.insert("1");
    Figures missing;
    for (const auto& figure : source) {
        if (present.count(figure)) continue;
        // Only neighbours collapse: if nothing is present, 5, 5, 7, 5 gives 5, 7, 5.
        if (!missing.empty() && missing.back() == figure) continue;
        missing.push_back(figure);
    }
    return missing;
}

}  // namespace qv::translation::numbers
