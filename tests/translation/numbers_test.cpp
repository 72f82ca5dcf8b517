// The numbers check: digit figures, figures written as words in the nine languages, and the
// figures a translation lacks.
#include "translation/numbers.hpp"

#include <gtest/gtest.h>

namespace qv::translation::numbers {
namespace {

// One text with the figures expected from it, in the order they are returned. The language code
// picks the word table; "xx" has none, so only digits count there.
struct Case {
    const char* text;
    const char* language;
    Figures figures;
};

// Takes the reader as a function pointer, so the digit tests and the word tests share one loop.
// The message names the language and the text, since many cases run under one test.
template <std::size_t N>
void expect_all(const Case (&cases)[N], Figures (*read)(std::string_view, std::string_view)) {
    for (const auto& c : cases)
        EXPECT_EQ(read(c.text, c.language), c.figures) << c.language << ": " << c.text;
}

// A single separator followed by exactly three digits groups, so "1,234" is 1234 and even "0,001"
// becomes 1, while "1,5" is 1.5. With several separators the last may be the decimal one, as in
// "1.234.567,89". A space joins only groups of three after a short first group, so "2024 2025"
// stays two figures. Signs, percent marks and ordinal endings are dropped, and a value too large
// is held at the 64-bit signed maximum.
TEST(DigitFigures, SeparatorsGroupsAndCanonicalForms) {
    const Case cases[] = {
        {"1,234 and 1.234", "xx", {"1234", "1234"}},
        {"1,234.56", "xx", {"1234.56"}},
        {"1.234.567,89", "xx", {"1234567.89"}},
        {"1,5 or 2.50 or 3.0 or 007", "xx", {"1.5", "2.5", "3", "7"}},
        {"0,001", "xx", {"1"}},
        {"12 000 and 12\u00a0000 and 12\u202f000", "xx", {"12000", "12000", "12000"}},
        {"1 000 000", "xx", {"1000000"}},
        {"12 000,50", "xx", {"12000.5"}},
        {"1 234,5", "xx", {"1234.5"}},
        {"12 5", "xx", {"12", "5"}},
        {"2024 2025", "xx", {"2024", "2025"}},
        {"10:30, 2020-2021, 3/4", "xx", {"10", "30", "2020", "2021", "3", "4"}},
        {"5, 3, 5", "xx", {"5", "3", "5"}},
        {"2.0.1", "xx", {"20.1"}},
        {"-5 5% 1st", "xx", {"5", "5", "1"}},
        {"0.0000001", "xx", {"0.0000001"}},
        {"\u0661\u0662\u0663 and \uff11\uff12", "xx", {}},
        {"99999999999999999999", "xx", {"9223372036854775807"}},
        {"three apples, 3 apples", "ja", {"3"}},
    };
    expect_all(cases, extract_numbers);
}

// The two passes are simply appended: "1.5 million" is not multiplied out but gives 1.5 and
// 1000000, and "two or 3" puts the 3 first although it comes later in the text.
TEST(DigitFigures, DigitsComeBeforeWords) {
    EXPECT_EQ(extract_numbers("1.5 million", "en"), (Figures{"1.5", "1000000"}));
    EXPECT_EQ(extract_numbers("two or 3", "en"), (Figures{"3", "2"}));
}

// Adjacent number words form one sum, so "nineteen ninety-nine" is 19 + 99 = 118, and "two million
// three hundred thousand" is 2 x 1000000 + 3 x 100 x 1000. A lone multiplier counts once, as in
// "thousands". Words that are also articles give nothing by themselves: "vingt et un" stays 20.
// Compounds are known only if listed, so "dreiundzwanzig" is 23 but "zweihundert" is nothing.
TEST(WordFigures, TableLanguages) {
    const Case cases[] = {
        {"twenty-one", "en", {"21"}},
        {"Twenty-One", "en", {"21"}},
        {"one hundred and five", "en", {"105"}},
        {"two million three hundred thousand", "en", {"2300000"}},
        {"thousands of people", "en", {"1000"}},
        {"zero", "en", {"0"}},
        {"five and ten", "en", {"15"}},
        {"nineteen ninety-nine", "en", {"118"}},
        {"the one I like", "en", {"1"}},
        {"and then", "en", {}},
        {"quatre-vingt-dix-sept", "fr", {"97"}},
        {"soixante-et-onze", "fr", {"71"}},
        {"vingt et un", "fr", {"20"}},
        {"deux cents", "fr", {"200"}},
        {"mille neuf cent quatre-vingt-dix-neuf", "fr", {"1999"}},
        {"cinquante pour cent", "fr", {"50"}},
        {"un fichier neuf", "fr", {"9"}},
        {"un premier", "fr", {}},
        {"treinta y dos", "es", {"32"}},
        {"treinta y uno", "es", {"30"}},
        {"veintiuno", "es", {"21"}},
        {"cincuenta por ciento", "es", {"50"}},
        {"un millón", "es", {"1000000"}},
        {"dreiundzwanzig", "de", {"23"}},
        {"drei und zwanzig", "de", {"23"}},
        {"zwei-hundert", "de", {"200"}},
        {"einundzwanzig zweihundert", "de", {}},
        {"venticinque", "it", {"25"}},
        {"ventuno duemila", "it", {}},
        {"tre mila", "it", {"3000"}},
        {"vinte e dois", "pt", {"22"}},
        {"cento e vinte", "pt", {"120"}},
        {"duzentos", "pt", {}},
        {"двадцать один", "ru", {"21"}},
        {"две тысячи", "ru", {"2000"}},
        {"три и четыре, ноль", "ru", {"7"}},
        {"ثلاثة وعشرون", "ar", {"23"}},
        {"ثلاثة و عشرون", "ar", {"3", "20"}},
        {"واحد", "ar", {"1"}},
        {"twenty-one", "zh-CN", {}},
    };
    expect_all(cases, extract_word_numbers);
}

// Digits without units are read by position, so 二零二四 is 2024 and 两三 is 23. Units multiply what
// precedes them: 五千万 is 5000 x 10000. 十 may stand alone for 10, but 万 may not. The percent prefix
// 百分之 adds no 100 of its own, and a run of digits too long for 64 bits gives no figure.
TEST(WordFigures, ChineseNumerals) {
    const Case cases[] = {
        {"百分之五十", "zh", {"50"}},
        {"二零二四年", "zh", {"2024"}},
        {"一百零五", "zh", {"105"}},
        {"三万五千", "zh", {"35000"}},
        {"五千万", "zh", {"50000000"}},
        {"一万亿", "zh", {"1000000000000"}},
        {"一亿五千万", "zh", {"150000000"}},
        {"一亿五千万三千", "zh", {"150003000"}},
        {"零", "zh", {}},
        {"万", "zh", {}},
        {"十", "zh", {"10"}},
        {"两三个", "zh", {"23"}},
        {"一起", "zh", {"1"}},
        {"第一和第二", "zh", {"1", "2"}},
        {"九九九九九九九九九九九九九九九九九九九九", "zh", {}},
    };
    expect_all(cases, extract_word_numbers);
}

TEST(WordFigures, ASumBeyondSixtyFourBitsGivesNoFigure) {
    // Each bare "billion" adds one billion and does not multiply the one before, so the sum stays
    // small.
    EXPECT_EQ(extract_word_numbers("billion billion billion", "en"), (Figures{"3000000000"}));
    // Each "hundred" multiplies by 100, which takes 90 to 9 x 10^21. Unlike a digit figure, which
    // is held at the maximum, the overflowing sum is dropped.
    EXPECT_EQ(
        extract_word_numbers("ninety hundred hundred hundred hundred hundred hundred hundred hundred hundred "
                             "hundred",
                             "en"),
        Figures{});
}

// One 3 in the translation satisfies two in the source. Repeats in the list of missing figures
// merge only when adjacent: {5, 5, 3} reports 5 once, {5, 3, 5} twice. "both" stands for 2 in
// English only, and in French "un seul" stands for 1 while a plain "un" does not.
TEST(MissingFigures, PresenceNotCountAndTheLanguageRules) {
    struct Missing {
        Figures source;
        const char* translation;
        const char* target;
        Figures missing;
    };
    const Missing cases[] = {
        {{"5", "3"}, "there are 3", "en", {"5"}},
        {{}, "there are 3", "en", {}},
        {{"2"}, "both of them", "en", {}},
        {{"2"}, "both", "fr", {"2"}},
        {{"1"}, "un seul fichier", "fr", {}},
        {{"1"}, "seulement d\u2019une", "fr", {}},
        {{"1"}, "un fichier", "fr", {"1"}},
        {{"5", "5", "3"}, "none", "en", {"5", "3"}},
        {{"5", "3", "5"}, "none", "en", {"5", "3", "5"}},
        {{"5", "3", "5"}, "only 3", "en", {"5"}},
        {{"3", "3"}, "3", "en", {}},
        {extract_numbers("Il y a deux fichiers", "fr"), "There are two files", "en", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(find_missing_numbers(c.source, c.translation, c.target), c.missing) << c.translation;
}

// The order of the words decides: after a noun "neuf" may mean "new", before one it is the number
// nine. Case is ignored, and "neuvième" does not match.
TEST(FrenchNeuf, MatchesANounFollowedByNeufOnly) {
    EXPECT_TRUE(FR_AMBIGUOUS_NEUF().is_match("un Ordinateur NEUF"));
    EXPECT_TRUE(FR_AMBIGUOUS_NEUF().is_match("le système neuf."));
    EXPECT_FALSE(FR_AMBIGUOUS_NEUF().is_match("neuf fichiers"));
    EXPECT_FALSE(FR_AMBIGUOUS_NEUF().is_match("un fichier neuvième"));
}

}  // namespace
}  // namespace qv::translation::numbers
