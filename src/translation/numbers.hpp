#pragma once
// The numbers check of a live translation: the figures of a sentence and the ones its translation
// lacks. Purely textual and local; every function is pure and safe on any thread.
//
// - A figure is a canonical string: an integral value as plain digits ("1234"), any other as the
//   shortest decimal that reads back as the same double ("1234.56", "0.0000001"); never negative.
// - `extract_numbers` gives the digit figures in match order, then the figures written as words
//   (`extract_word_numbers`) in word order, for the nine translation languages; any other code
//   reads digits only.
// - `find_missing_numbers` compares by presence: a figure the source repeats needs to appear once;
//   figures only the translation has are never reported; adjacent repeats in the result collapse.
//
//   const auto source = extract_numbers(sentence, "fr");
//   auto missing = find_missing_numbers(source, translation, "en");
#include <string>
#include <string_view>
#include <vector>

#include "summary/regex.hpp"

namespace qv::translation::numbers {

using Figures = std::vector<std::string>;

Figures extract_numbers(std::string_view text, std::string_view language);
Figures find_missing_numbers(const Figures& source, std::string_view translation,
                             std::string_view target_language);

// Figures written as words: Chinese numerals for "zh", word tables for en, fr, es, it, pt, de, ru
// and ar; always whole numbers. A run or sum that does not fit in 64 bits gives no figure.
Figures extract_word_numbers(std::string_view text, std::string_view language);

// A French noun followed by "neuf" in the sense of new ("un fichier neuf"): the caller asks it of a
// French source before a stricter retry.
const summary::Regex& FR_AMBIGUOUS_NEUF();

}  // namespace qv::translation::numbers
