#pragma once
// The vocabulary the evidence steps share: transcript rows, comparable words, cited times, figures
// and four small matching functions. All pure; the patterns are built once per process.
//
//   parse_spoken("[01:23] [Host (S2)] We ship on Friday.")  -> {speaker "Host (S2)", seconds 83, ...}
//   words("N'a-t-il pas dit OK ?")                            -> ne, il, pas, dit, ok
//   figures_at("x2 costs 1.234 €")                            -> {1234, Currency}
//   in_order_match({we,ship,friday}, {so,we,will,ship,on,friday}) -> (3, {1, 3, 5})
//
// Lines are split at "\n" with a final "\r" removed; numbers parse from ASCII digits only, so a
// match in other digits is skipped. Offsets are bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "summary/regex.hpp"

namespace qv::summary::processor {

struct Spoken {
    std::string speaker;  // the bracketed label after the stamp, trimmed; empty when none
    std::string text;
    std::vector<std::string> words;
    std::uint32_t seconds = 0;
};

enum class Unit { Currency, Credits, Percent };

struct Figure {
    double value = 0;
    std::optional<Unit> unit;
    std::size_t start = 0;  // first digit
    std::size_t end = 0;    // past the number, its 'k' and, with a unit, the unit's sign or word
};

const Regex& timestamp_regex();  // "[m:ss]" with an optional range
const Regex& bare_time_regex();
const Regex& time_text_regex();  // any "m:ss"

// Lines at "\n", a final "\r" removed, no empty line after a final "\n".
std::vector<std::string_view> split_lines(std::string_view text);

std::vector<Spoken> parse_spoken(std::string_view transcript);
// Minutes (group 1) × 60 + seconds (group 2) of a stamp match.
std::optional<std::uint32_t> stamp_seconds(const Match& match, std::string_view subject);
std::vector<std::string> words(std::string_view text);
std::vector<std::uint32_t> row_times(std::string_view text);
std::vector<Figure> figures_at(std::string_view text);
bool same_value(double a, double b);

bool heading_is(std::string_view line, const std::vector<std::string_view>& names);
bool is_unknown_speaker(std::string_view label);
bool names_speaker(std::string_view text, std::string_view label);
std::pair<std::size_t, std::vector<std::size_t>> in_order_match(const std::vector<std::string>& a,
                                                                const std::vector<std::string>& b);

// Character classes of the words: ASCII letters and digits, Unicode Alphabetic and Numeric.
bool is_alphanumeric(char32_t c);
bool is_alphabetic(char32_t c);
// The character that starts at `at`, and its length in bytes (U+FFFD and 1 for a stray byte).
std::pair<char32_t, std::size_t> char_at(std::string_view text, std::size_t at);
// The character that ends at `at`, and its length.
std::pair<char32_t, std::size_t> char_before(std::string_view text, std::size_t at);

std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

}  // namespace qv::summary::processor
