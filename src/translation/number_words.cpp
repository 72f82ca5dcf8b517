// Figures written as words (the numbers check's second half).
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "translation/numbers.hpp"
#include "util/unicode.hpp"

namespace qv::translation::numbers {

namespace {

// Words must be stored in lower case, because lookups are made on lowercased text. Some languages
// list a word both with and without its accent, as two entries with one value.
struct Entry {
    std::string_view word;
    std::uint64_t value;
};

// The spans and views point at the constexpr arrays below, so an entry owns nothing and can be
// copied freely. Units are added to the number being read; scales multiply it.
struct Language {
    std::string_view code;
    std::span<const Entry> units;
    std::span<const Entry> scales;
    std::string_view connector;  // empty: none
};

// A compound such as "twenty-one" has no entry: words_of splits it at the hyphen and table_numbers
// adds 20 + 1.
constexpr Entry EN_UNITS[] = {
    {"zero", 0},      {"one", 1},       {"two", 2},       {"three", 3},    {"four", 4},     {"five", 5},
    {"six", 6},       {"seven", 7},     {"eight", 8},     {"nine", 9},     {"ten", 10},     {"eleven", 11},
    {"twelve", 12},   {"thirteen", 13}, {"fourteen", 14}, {"fifteen", 15}, {"sixteen", 16}, {"seventeen", 17},
    {"eighteen", 18}, {"nineteen", 19}, {"twenty", 20},   {"thirty", 30},  {"forty", 40},   {"fifty", 50},
    {"sixty", 60},    {"seventy", 70},  {"eighty", 80},   {"ninety", 90}};
// Singular and plural forms carry the same value, so "two million" and "two millions" both give
// 2000000.
constexpr Entry EN_SCALES[] = {{"hundred", 100},        {"hundreds", 100},       {"thousand", 1000},
                               {"thousands", 1000},     {"million", 1000000},    {"millions", 1000000},
                               {"billion", 1000000000}, {"billions", 1000000000}};

// "un" and "une" are also articles and have no entry, so "un fichier" yields no 1. The
// "quatre-vingt" entries are needed because adding the parts would give 4 + 20 = 24; with them
// "quatre-vingt-onze" reads as 80 + 11 = 91.
constexpr Entry FR_UNITS[] = {{"zéro", 0},
                              {"zero", 0},
                              {"deux", 2},
                              {"trois", 3},
                              {"quatre", 4},
                              {"cinq", 5},
                              {"six", 6},
                              {"sept", 7},
                              {"huit", 8},
                              {"neuf", 9},
                              {"dix", 10},
                              {"onze", 11},
                              {"douze", 12},
                              {"treize", 13},
                              {"quatorze", 14},
                              {"quinze", 15},
                              {"seize", 16},
                              {"dix-sept", 17},
                              {"dix-huit", 18},
                              {"dix-neuf", 19},
                              {"vingt", 20},
                              {"trente", 30},
                              {"quarante", 40},
                              {"cinquante", 50},
                              {"soixante", 60},
                              {"soixante-dix", 70},
                              {"quatre-vingt", 80},
                              {"quatre-vingts", 80},
                              {"quatre-vingt-dix", 90}};
constexpr Entry FR_SCALES[] = {
    {"cent", 100},         {"cents", 100},           {"mille", 1000},          {"million", 1000000},
    {"millions", 1000000}, {"milliard", 1000000000}, {"milliards", 1000000000}};

// Tens above thirty are joined to their unit by the connector "y": "treinta y cinco" is 30 + 5 =
// 35. The twenties are single words and so have their own entries.
constexpr Entry ES_UNITS[] = {
    {"cero", 0},         {"dos", 2},           {"tres", 3},         {"cuatro", 4},      {"cinco", 5},
    {"seis", 6},         {"siete", 7},         {"ocho", 8},         {"nueve", 9},       {"diez", 10},
    {"once", 11},        {"doce", 12},         {"trece", 13},       {"catorce", 14},    {"quince", 15},
    {"dieciséis", 16},   {"dieciseis", 16},    {"diecisiete", 17},  {"dieciocho", 18},  {"diecinueve", 19},
    {"veinte", 20},      {"veintiuno", 21},    {"veintidós", 22},   {"veintidos", 22},  {"veintitrés", 23},
    {"veintitres", 23},  {"veinticuatro", 24}, {"veinticinco", 25}, {"veintiséis", 26}, {"veintiseis", 26},
    {"veintisiete", 27}, {"veintiocho", 28},   {"veintinueve", 29}, {"treinta", 30},    {"cuarenta", 40},
    {"cincuenta", 50},   {"sesenta", 60},      {"setenta", 70},     {"ochenta", 80},    {"noventa", 90}};
constexpr Entry ES_SCALES[] = {{"cien", 100},       {"ciento", 100},      {"cientos", 100},
                               {"mil", 1000},       {"miles", 1000},      {"millón", 1000000},
                               {"millon", 1000000}, {"millones", 1000000}};

constexpr Entry IT_UNITS[] = {{"zero", 0},         {"due", 2},          {"tre", 3},         {"quattro", 4},
                              {"cinque", 5},       {"sei", 6},          {"sette", 7},       {"otto", 8},
                              {"nove", 9},         {"dieci", 10},       {"undici", 11},     {"dodici", 12},
                              {"tredici", 13},     {"quattordici", 14}, {"quindici", 15},   {"sedici", 16},
                              {"diciassette", 17}, {"diciotto", 18},    {"diciannove", 19}, {"venti", 20},
                              {"venticinque", 25}, {"trenta", 30},      {"quaranta", 40},   {"cinquanta", 50},
                              {"sessanta", 60},    {"settanta", 70},    {"ottanta", 80},    {"novanta", 90}};
constexpr Entry IT_SCALES[] = {{"cento", 100},          {"mille", 1000},      {"mila", 1000},
                               {"milione", 1000000},    {"milioni", 1000000}, {"miliardo", 1000000000},
                               {"miliardi", 1000000000}};

// Brazilian and European spellings stand side by side (dezesseis and dezasseis), both giving 16.
constexpr Entry PT_UNITS[] = {
    {"zero", 0},       {"dois", 2},       {"duas", 2},      {"três", 3},       {"tres", 3},
    {"quatro", 4},     {"cinco", 5},      {"seis", 6},      {"sete", 7},       {"oito", 8},
    {"nove", 9},       {"dez", 10},       {"onze", 11},     {"doze", 12},      {"treze", 13},
    {"catorze", 14},   {"quatorze", 14},  {"quinze", 15},   {"dezesseis", 16}, {"dezasseis", 16},
    {"dezessete", 17}, {"dezassete", 17}, {"dezoito", 18},  {"dezenove", 19},  {"dezanove", 19},
    {"vinte", 20},     {"trinta", 30},    {"quarenta", 40}, {"cinquenta", 50}, {"sessenta", 60},
    {"setenta", 70},   {"oitenta", 80},   {"noventa", 90}};
constexpr Entry PT_SCALES[] = {{"cem", 100},           {"cento", 100},          {"centos", 100},
                               {"mil", 1000},          {"milhão", 1000000},     {"milhao", 1000000},
                               {"milhões", 1000000},   {"milhoes", 1000000},    {"bilhão", 1000000000},
                               {"bilhao", 1000000000}, {"bilhões", 1000000000}, {"bilhoes", 1000000000}};

// Umlauts and ß are also listed in their ue, oe and ss spellings. Joined forms such as
// "fünfundzwanzig" are not listed; words_of takes them apart.
constexpr Entry DE_UNITS[] = {{"null", 0},      {"zwei", 2},       {"drei", 3},      {"vier", 4},
                              {"fünf", 5},      {"fuenf", 5},      {"sechs", 6},     {"sieben", 7},
                              {"acht", 8},      {"neun", 9},       {"zehn", 10},     {"elf", 11},
                              {"zwölf", 12},    {"zwoelf", 12},    {"dreizehn", 13}, {"vierzehn", 14},
                              {"fünfzehn", 15}, {"fuenfzehn", 15}, {"sechzehn", 16}, {"siebzehn", 17},
                              {"achtzehn", 18}, {"neunzehn", 19},  {"zwanzig", 20},  {"dreißig", 30},
                              {"dreissig", 30}, {"vierzig", 40},   {"fünfzig", 50},  {"fuenfzig", 50},
                              {"sechzig", 60},  {"siebzig", 70},   {"achtzig", 80},  {"neunzig", 90}};
constexpr Entry DE_SCALES[] = {{"hundert", 100},       {"tausend", 1000},         {"million", 1000000},
                               {"millionen", 1000000}, {"milliarde", 1000000000}, {"milliarden", 1000000000}};

// The hundreds from 200 to 900 are single words with the multiplier already in them, so they are
// units to be added: "двести пятьдесят" is 200 + 50 = 250. Only "сто" is a scale.
constexpr Entry RU_UNITS[] = {
    {"один", 1},          {"одна", 1},          {"одно", 1},        {"два", 2},          {"две", 2},
    {"три", 3},           {"четыре", 4},        {"пять", 5},        {"шесть", 6},        {"семь", 7},
    {"восемь", 8},        {"девять", 9},        {"десять", 10},     {"одиннадцать", 11}, {"двенадцать", 12},
    {"тринадцать", 13},   {"четырнадцать", 14}, {"пятнадцать", 15}, {"шестнадцать", 16}, {"семнадцать", 17},
    {"восемнадцать", 18}, {"девятнадцать", 19}, {"двадцать", 20},   {"тридцать", 30},    {"сорок", 40},
    {"пятьдесят", 50},    {"шестьдесят", 60},   {"семьдесят", 70},  {"восемьдесят", 80}, {"девяносто", 90},
    {"двести", 200},      {"триста", 300},      {"четыреста", 400}, {"пятьсот", 500},    {"шестьсот", 600},
    {"семьсот", 700},     {"восемьсот", 800},   {"девятьсот", 900}};
// The noun changes its ending with the number before it ("две тысячи", "пять тысяч"), so the forms
// that follow numbers are listed with one value.
constexpr Entry RU_SCALES[] = {{"сто", 100},
                               {"тысяча", 1000},
                               {"тысячи", 1000},
                               {"тысяч", 1000},
                               {"миллион", 1000000},
                               {"миллиона", 1000000},
                               {"миллионов", 1000000},
                               {"миллиард", 1000000000},
                               {"миллиарда", 1000000000},
                               {"миллиардов", 1000000000}};

// The teens are written as two words and come out by addition: "خمسة عشر" is 5 + 10 = 15. Forms
// with and without the hamza on the alef are both listed.
constexpr Entry AR_UNITS[] = {{"واحد", 1},    {"اثنان", 2},   {"اثنين", 2},   {"ثلاثة", 3},   {"ثلاث", 3},
                              {"أربعة", 4},   {"اربعة", 4},   {"أربع", 4},    {"اربع", 4},    {"خمسة", 5},
                              {"خمس", 5},     {"ستة", 6},     {"ست", 6},      {"سبعة", 7},    {"سبع", 7},
                              {"ثمانية", 8},  {"ثمان", 8},    {"تسعة", 9},    {"تسع", 9},     {"عشرة", 10},
                              {"عشر", 10},    {"عشرون", 20},  {"عشرين", 20},  {"ثلاثون", 30}, {"ثلاثين", 30},
                              {"أربعون", 40}, {"اربعون", 40}, {"أربعين", 40}, {"اربعين", 40}, {"خمسون", 50},
                              {"خمسين", 50},  {"ستون", 60},   {"ستين", 60},   {"سبعون", 70},  {"سبعين", 70},
                              {"ثمانون", 80}, {"ثمانين", 80}, {"تسعون", 90},  {"تسعين", 90}};
constexpr Entry AR_SCALES[] = {{"مئة", 100},  {"مائة", 100},      {"ألف", 1000},
                               {"الف", 1000}, {"مليون", 1000000}, {"مليار", 1000000000}};

// Arabic has an empty connector because its "and" is written joined to the next word; words_of
// strips it there instead.
constexpr Language LANGUAGES[] = {{"en", EN_UNITS, EN_SCALES, "and"}, {"fr", FR_UNITS, FR_SCALES, "et"},
                                  {"es", ES_UNITS, ES_SCALES, "y"},   {"it", IT_UNITS, IT_SCALES, "e"},
                                  {"pt", PT_UNITS, PT_SCALES, "e"},   {"de", DE_UNITS, DE_SCALES, "und"},
                                  {"ru", RU_UNITS, RU_SCALES, "и"},   {"ar", AR_UNITS, AR_SCALES, ""}};

// These are replaced before the text is cut into words, since "cent", "ciento" and "cento" are
// also scales: "cinq pour cent" must give 5 and not a further 100. The list is applied whatever
// the language.
constexpr std::string_view PERCENT_PHRASES[] = {"pour cent",  "pour-cent", "per cent",
                                                "por ciento", "por cento", "per cento"};
// The letter waw. Its length in UTF-8 bytes is what words_of removes from the front of a token.
constexpr std::string_view ARABIC_AND = "\u0648";

// Replaces left to right in one pass and does not look again at text it has inserted. `from` must
// not be empty, or the search position would never move on.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (text.find(from) == std::string::npos) return;
    std::string out;
    out.reserve(text.size());
    std::size_t done = 0;
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, done)) {
        out.append(text, done, at - done);
        out.append(to);
        done = at + from.size();
    }
    out.append(text, done, std::string::npos);
    text = std::move(out);
}

// Unsigned arithmetic that remembers an overflow instead of wrapping.
struct Checked {
    // Once overflow is set this holds a wrapped remainder, which can look like 0 or 1. Code that
    // tests the value must therefore test the flag as well.
    std::uint64_t value = 0;
    bool overflow = false;
    static Checked of(std::uint64_t v) { return {v, false}; }
    Checked operator+(const Checked& o) const {
        Checked r{0, overflow || o.overflow};
        // The builtin stands first so that it runs, and stores the sum, even when an operand had
        // already overflowed. The second half keeps the flag set through later steps.
        r.overflow = __builtin_add_overflow(value, o.value, &r.value) || r.overflow;
        return r;
    }
    // An operand that has overflowed marks the product too, even if the other one is zero.
    Checked operator*(const Checked& o) const {
        Checked r{0, overflow || o.overflow};
        r.overflow = __builtin_mul_overflow(value, o.value, &r.value) || r.overflow;
        return r;
    }
};

// --- Chinese -----------------------------------------------------------------------------------

enum class Role { None, Digit, SmallUnit, BigUnit };

// Gives a character its part in a numeral and its value. Zero and two each have two characters in
// use. A character not listed gets Role::None, which ends the run being read.
std::pair<Role, std::uint64_t> chinese_numeral(UChar32 c) {
    switch (c) {
        case 0x3007:
        case 0x96F6:
            return {Role::Digit, 0};
        case 0x4E00:
            return {Role::Digit, 1};
        case 0x4E8C:
        case 0x4E24:
            return {Role::Digit, 2};
        case 0x4E09:
            return {Role::Digit, 3};
        case 0x56DB:
            return {Role::Digit, 4};
        case 0x4E94:
            return {Role::Digit, 5};
        case 0x516D:
            return {Role::Digit, 6};
        case 0x4E03:
            return {Role::Digit, 7};
        case 0x516B:
            return {Role::Digit, 8};
        case 0x4E5D:
            return {Role::Digit, 9};
        case 0x5341:
            // Small units multiply only the digits directly before them and build up a group below
            // ten thousand.
            return {Role::SmallUnit, 10};
        case 0x767E:
            return {Role::SmallUnit, 100};
        case 0x5343:
            return {Role::SmallUnit, 1000};
        case 0x4E07:
            // Big units multiply a whole group, and have to be told apart from the small ones for
            // that reason.
            return {Role::BigUnit, 10000};
        case 0x4EBF:
            return {Role::BigUnit, 100000000};
        default:
            return {Role::None, 0};
    }
}

// One run of numeral characters. A big unit multiplies everything read before it, except that a
// smaller big unit after a larger one (万 after 亿) multiplies only the group read since the larger.
struct ChineseRun {
    // `pending` holds digits not yet followed by a unit, `section` the group since the last big
    // unit, `total` what big units have already multiplied. The value of the run is the sum of the
    // three.
    Checked total, section, pending;
    // The last big unit read, or 0 before the first; add() compares against it to see whether the
    // units are descending.
    std::uint64_t last_big = 0;
    bool active = false;

    void add(Role role, std::uint64_t v) {
        active = true;
        if (role == Role::Digit) {
            // Digits in a row are read by position, so 二〇二四 gives 2024. A zero used as a filler is
            // harmless: in 一百零五 the pending digits go from 0 to 5, and the run is 105.
            pending = pending * Checked::of(10) + Checked::of(v);
        } else if (role == Role::SmallUnit) {
            // A unit with no digit before it counts once: 十五 is 10 + 5 = 15. The overflow flag is
            // tested too, because a wrapped value could pass for 0 or 1.
            section =
                section + Checked::of(v) * (pending.value > 1 || pending.overflow ? pending : Checked::of(1));
            pending = {};
        } else {
            // A big unit with nothing before it multiplies zero, so 万 standing alone ends as 0 and
            // finish() drops it.
            const Checked group = section + pending;
            // In 一亿二千万 the 万 follows a larger unit: 100000000 + 2000 × 10000 = 120000000. In 三万亿
            // the units ascend, so the 30000 read so far is multiplied again and gives
            // 3000000000000.
            if (last_big > v)
                total = total + group * Checked::of(v);
            else
                total = (total + group) * Checked::of(v);
            last_big = v;
            section = {};
            pending = {};
        }
    }
    void finish(Figures& out) {
        if (!active) return;
        // Digits after the last unit are still pending here and are added as they stand.
        const Checked value = total + section + pending;
        // Zero gives no figure, so 零 alone is not reported; the word tables differ and do report
        // "zero".
        if (!value.overflow && value.value > 0) out.push_back(std::to_string(value.value));
        *this = {};
    }
};

Figures chinese_numbers(std::string_view input) {
    std::string text(input);
    // The percent phrases contain 百, which would otherwise be read as 100. The space put in their
    // place ends any open run, so 百分之五 gives just 5.
    replace_all(text, "百分之", " ");
    replace_all(text, "百分点", " ");
    Figures out;
    ChineseRun run;
    for (std::size_t i = 0; i < text.size();) {
        UChar32 c = 0;
        // Moves `i` past one character. Ill-formed bytes give a negative `c`, which is no numeral
        // and ends the run like any other character.
        U8_NEXT(text.data(), i, text.size(), c);
        const auto [role, value] = chinese_numeral(c);
        if (role == Role::None)
            run.finish(out);
        else
            run.add(role, value);
    }
    // A numeral at the very end of the text has no following character to finish it.
    run.finish(out);
    return out;
}

// --- Word tables -------------------------------------------------------------------------------

struct Tables {
    // The keys are views into the constexpr tables, which outlive every Tables object.
    std::unordered_map<std::string_view, std::uint64_t> units, scales;
    std::string_view connector;
    // Each switches on one language's way of taking joined words apart in words_of.
    bool arabic = false, german = false;

    bool is_number_word(std::string_view w) const { return units.count(w) || scales.count(w); }
};

// Cuts the text into runs of letters and hyphens. Hyphens stay inside a token because some table
// words contain them ("dix-sept"); digits, spaces and punctuation separate tokens.
std::vector<std::string> tokens_of(const std::string& text) {
    std::vector<std::string> tokens;
    std::string current;
    auto close = [&] {
        // Hyphens at the ends are trimmed, and a token made only of hyphens, such as a dash
        // between words, is dropped.
        const auto first = current.find_first_not_of('-');
        if (first != std::string::npos) {
            const auto last = current.find_last_not_of('-');
            tokens.push_back(current.substr(first, last - first + 1));
        }
        current.clear();
    };
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        UChar32 c = 0;
        U8_NEXT(text.data(), i, text.size(), c);
        // U8_NEXT reports ill-formed bytes as a negative value, which must not reach the ICU
        // property lookup; such bytes separate tokens.
        if (c == '-' || (c >= 0 && u_hasBinaryProperty(c, UCHAR_ALPHABETIC)))
            current.append(text, start, i - start);
        else
            close();
    }
    close();
    return tokens;
}

// Turns one token into the words table_numbers can look up. Known words pass whole, joined ones
// are split, and unknown ones are still handed on because they mark the end of a number. The words
// are copies, as the token does not outlive the caller's loop.
void words_of(const std::string& token, const Tables& t, std::vector<std::string>& words) {
    std::string_view tok = token;
    // The known-word test comes first because "واحد" (one) itself begins with waw. "وعشرون" is not
    // a table word, loses the waw and becomes "عشرون", so "خمسة وعشرون" gives 5 + 20 = 25.
    if (t.arabic && !t.is_number_word(tok) && tok.substr(0, ARABIC_AND.size()) == ARABIC_AND)
        tok.remove_prefix(ARABIC_AND.size());
    // "fünfundzwanzig" is split at "und" into "fünf" and "zwanzig", which add up to 25.
    if (t.german && !t.is_number_word(tok)) {
        if (const auto at = tok.find("und"); at != std::string_view::npos) {
            const std::string_view left = tok.substr(0, at), right = tok.substr(at + 3);
            // Both sides must be units, so ordinary words that contain "und", such as "stunden",
            // stay whole.
            if (t.units.count(left) && t.units.count(right)) {
                words.emplace_back(left);
                words.emplace_back(right);
                return;
            }
        }
    }
    if (t.is_number_word(tok)) {
        words.emplace_back(tok);
        return;
    }
    // The parts are views into the one token, in order, so a range of them can be joined again
    // below without copying.
    std::vector<std::string_view> parts;
    for (std::size_t from = 0;;) {
        const auto dash = tok.find('-', from);
        parts.push_back(
            tok.substr(from, dash == std::string_view::npos ? std::string_view::npos : dash - from));
        if (dash == std::string_view::npos) break;
        from = dash + 1;
    }
    if (parts.size() == 1) {
        words.emplace_back(tok);
        return;
    }
    // Takes the longest run of parts that is a table word, then goes on after it.
    // "quatre-vingt-dix-sept" gives "quatre-vingt-dix" and "sept", 90 + 7 = 97; shortest first
    // would start with "quatre".
    for (std::size_t i = 0; i < parts.size();) {
        std::size_t taken = 0;
        for (std::size_t end = parts.size(); end > i && taken == 0; --end) {
            // Spans from the start of part i to the end of the last part, including the hyphens
            // between them.
            const char* begin = parts[i].data();
            const std::string_view joined(
                begin, static_cast<std::size_t>(parts[end - 1].data() + parts[end - 1].size() - begin));
            if (t.is_number_word(joined)) {
                words.emplace_back(joined);
                taken = end - i;
            }
        }
        // A part that starts no table word is passed on alone. This is how the "et" of
        // "vingt-et-un" reaches the connector test.
        if (taken == 0) {
            words.emplace_back(parts[i]);
            taken = 1;
        }
        i += taken;
    }
}

// Adds units into `current`; hundred multiplies `current`, and a larger scale moves it into
// `total`. "two thousand three hundred and five" goes 2, total 2000, then 3, 300, 305, and closes
// as 2305.
Figures table_numbers(std::string_view input, const Language& language) {
    Tables t;
    for (const auto& e : language.units) t.units.emplace(e.word, e.value);
    for (const auto& e : language.scales) t.scales.emplace(e.word, e.value);
    t.connector = language.connector;
    t.arabic = language.code == "ar";
    t.german = language.code == "de";

    // The tables and percent phrases are in lower case, so this has to come before both the
    // replacement and the lookups.
    std::string text = unicode::to_lower_unicode(input);
    for (auto phrase : PERCENT_PHRASES) replace_all(text, phrase, " % ");

    std::vector<std::string> words;
    for (const auto& token : tokens_of(text)) words_of(token, t, words);

    Figures out;
    Checked total, current;
    bool reading = false;
    // Ends the number being read. An overflowing sum is dropped without a figure, and the state is
    // cleared either way so that the next number starts from zero.
    auto close = [&] {
        const Checked value = total + current;
        if (!value.overflow) out.push_back(std::to_string(value.value));
        total = {};
        current = {};
        reading = false;
    };
    for (const auto& word : words) {
        if (auto u = t.units.find(word); u != t.units.end()) {
            current = current + Checked::of(u->second);
            reading = true;
        } else if (auto s = t.scales.find(word); s != t.scales.end()) {
            // Hundred stays in `current` so that a larger scale can still multiply it: "two
            // hundred thousand" goes 2, 200, then 200 × 1000. With nothing before it, it counts as
            // 100.
            if (s->second == 100) {
                current =
                    current.value == 0 && !current.overflow ? Checked::of(100) : current * Checked::of(100);
            } else {
                // A bare "mille" counts as one thousand. Only the group since the last large scale
                // is multiplied, so "two million three hundred thousand" is 2000000 + 300 × 1000.
                const Checked factor = current.value > 1 || current.overflow ? current : Checked::of(1);
                total = total + Checked::of(s->second) * factor;
                current = {};
            }
            reading = true;
        } else if (reading && !t.connector.empty() && word == t.connector) {
            // "one hundred and five": the number stays open.
        } else if (reading) {
            // Any other word ends the number. A connector met while no number is open falls
            // through here without effect.
            close();
        }
    }
    // A number that runs to the end of the text is still open and must be closed here.
    if (reading) close();
    return out;
}

}  // namespace

// Codes are compared exactly, so "EN" or "en-US" matches nothing and gives no figures. Chinese has
// its own reader because its numerals are read character by character, not looked up as words.
Figures extract_word_numbers(std::string_view text, std::string_view language) {
    if (language == "zh") return chinese_numbers(text);
    for (const auto& l : LANGUAGES)
        if (l.code == language) return table_numbers(text, l);
    return {};
}

}  // namespace qv::translation::numbers
