/*
 * Checks the text, Unicode and time helpers by comparing their output with literal expected
 * values. The text cases pin the exact quoting, number and duration forms, and the Unicode cases
 * mix valid UTF-8 with broken bytes to fix where spans, words and replacements fall. The timestamp
 * cases build time points through one calendar helper, write them in the log and database forms,
 * and parse the database form back to the same instant. Parsing is also tested alone, with
 * accepted variants and rejected texts. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "util/text.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

using namespace std::chrono;
using namespace qv::text;
using namespace qv::timefmt;

TEST(DebugText, QuotesAndEscapesStrings) {
    EXPECT_EQ(debug_str("plain"), "\"plain\"");
    EXPECT_EQ(debug_str("say \"hi\"\\ \n\t\r"), R"("say \"hi\"\\ \n\t\r")");
    EXPECT_EQ(debug_str(std::string("a\0b\x1b", 4)), R"("a\0b\u{1b}")");
    // Printable non-ASCII text and the single quote pass through unescaped.
    EXPECT_EQ(debug_str("Zoë's"), "\"Zoë's\"");
}

TEST(DebugText, OptionalsListsAndNumbers) {
    EXPECT_EQ(debug_opt(std::optional<std::string>("x")), "Some(\"x\")");
    EXPECT_EQ(debug_opt(std::optional<int>()), "None");
    // A whole floating value keeps ".0", which tells it apart from an integer in the output.
    EXPECT_EQ(debug_opt(std::optional<double>(2.0)), "Some(2.0)");
    EXPECT_EQ(debug_list(std::vector<std::string>{"a", "b\"c"}), R"(["a", "b\"c"])");
    EXPECT_EQ(debug_list(std::vector<int>{1, 2}), "[1, 2]");
    EXPECT_EQ(debug_list(std::vector<int>{}), "[]");
    // The digits must be the shortest that identify the float. Widened to double first, the same
    // value would print as 0.8500000238418579.
    EXPECT_EQ(debug(0.85f), "0.85");
    EXPECT_EQ(debug(true), "true");
    // 2.25 is exact in binary, so this is a true tie and it goes to the even digit: 2.2, not 2.3.
    // Further down, 0.96 carries into the whole part and gives 1.0.
    EXPECT_EQ(one_decimal(2.25), "2.2");
    EXPECT_EQ(one_decimal(12.0), "12.0");
    EXPECT_EQ(one_decimal(0.96), "1.0");
}

TEST(JoinWords, OneSpaceBetweenWordsNoneAtTheEnds) {
    EXPECT_EQ(join_words({}), "");
    EXPECT_EQ(join_words({"one"}), "one");
    EXPECT_EQ(join_words({"load-module", "module-null-sink", "sink_name=x"}),
              "load-module module-null-sink sink_name=x");
    // A word that is itself empty or spaced is kept as it is: the caller decides what a word is.
    EXPECT_EQ(join_words({"a", "", "b c"}), "a  b c");
}

TEST(CodePoints, EachCharacterWithItsByteSpan) {
    struct Expected {
        std::int32_t c;
        std::size_t begin, end;
    };
    // Spans are half-open byte offsets, so each element begins where the one before ended. In the
    // mixed case the characters take 1, 2, 3 and 4 bytes, which gives 0-1, 1-3, 3-6 and 6-10.
    const std::pair<std::string_view, std::vector<Expected>> cases[] = {
        {"", {}},
        {"a\u00E9\u20AC\U0001F600", {{'a', 0, 1}, {0xE9, 1, 3}, {0x20AC, 3, 6}, {0x1F600, 6, 10}}},
        // An ill-formed subpart is one negative element: a stray byte, or a character cut off.
        {"x\xFFy", {{'x', 0, 1}, {-1, 1, 2}, {'y', 2, 3}}},
        {"\xE2\x82", {{-1, 0, 2}}},
    };
    for (const auto& [text, expected] : cases) {
        const auto got = qv::unicode::code_points(text);
        // The sizes must agree before the loop, because it indexes both lists with the same i.
        ASSERT_EQ(got.size(), expected.size()) << text;
        for (std::size_t i = 0; i < got.size(); ++i) {
            // An ill-formed element may carry any negative value; it is folded to -1 so that the
            // test depends on the sign alone.
            EXPECT_EQ(got[i].c < 0 ? -1 : got[i].c, expected[i].c) << text << " at " << i;
            EXPECT_EQ(got[i].begin, expected[i].begin) << text << " at " << i;
            EXPECT_EQ(got[i].end, expected[i].end) << text << " at " << i;
        }
    }
}

TEST(SplitWhiteSpace, WordsAreRunsWithoutUnicodeWhiteSpace) {
    using Words = std::vector<std::string_view>;
    // Leading, trailing and repeated separators produce no empty words, so a text of white space
    // alone gives an empty list.
    const std::pair<std::string_view, Words> cases[] = {
        {"", {}},
        {" \t\n ", {}},
        {"one", {"one"}},
        {"  we  will\tmeet\n", {"we", "will", "meet"}},
        {"a\u00A0b\u3000c\u2003d", {"a", "b", "c", "d"}},  // no-break, ideographic and em spaces
        {"Grüße aus Köln", {"Grüße", "aus", "Köln"}},
        {"a\u200Bb", {"a\u200Bb"}},           // a zero-width space is no White_Space
        {"x\xFF y\xC3", {"x\xFF", "y\xC3"}},  // bytes that are not UTF-8 stay in their word
    };
    for (const auto& [text, words] : cases) EXPECT_EQ(qv::unicode::split_white_space(text), words) << text;
}

TEST(TrimEndUnicode, DropsTrailingWhiteSpaceAndStopsAtBytesThatAreNotUtf8) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {" \t ", ""},
        {"  token \u00A0\u3000\u2028", "  token"},  // leading white space stays
        {"a\u200B", "a\u200B"},                     // a zero-width space is no White_Space
        {"x\x85", "x\x85"},                         // a stray byte is not U+0085
        {"x\xC2\x85", "x"},                         // U+0085 written in UTF-8 is
    };
    for (const auto& [text, kept] : cases) EXPECT_EQ(qv::unicode::trim_end_unicode(text), kept) << text;
    // U+1680 takes three bytes in UTF-8, so it checks the predicate on a code point that the
    // trimming table does not use.
    EXPECT_TRUE(qv::unicode::is_white_space(U'\u1680'));
    EXPECT_FALSE(qv::unicode::is_white_space(U'\u200B'));
}

TEST(ReplaceIllFormedBytes, OneReplacementForEachByteThatStartsNoCharacter) {
    // The literal with \xFF is split before "b" because a hex escape takes every hex digit that
    // follows; joined, it would read as \xFFb. Unlike code_points, which gives the cut-off E2 82
    // one element, this function gives it two replacements.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Grüße", "Grüße"},
        {"a\xFF"
         "b",
         "a\uFFFDb"},
        {"\xE2\x82", "\uFFFD\uFFFD"},                      // a cut-off character: one for each byte
        {"\xC0\xA0", "\uFFFD\uFFFD"},                      // an overlong form
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // a surrogate
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
        {"\x80\xE2\x82\xAC", "\uFFFD\u20AC"},              // the next byte may start a character
    };
    for (const auto& [text, clean] : cases)
        EXPECT_EQ(qv::unicode::replace_ill_formed_bytes(text), clean) << text;
}

// The unit is the largest one in which the value reaches 1, and trailing zeros of the fraction are
// dropped: 1500 ms becomes 1.5s, but 250 ms stays in ms. Zero reaches no unit and is written in
// ns.
TEST(DebugText, Durations) {
    EXPECT_EQ(debug_duration(seconds(900)), "900s");
    EXPECT_EQ(debug_duration(milliseconds(1500)), "1.5s");
    EXPECT_EQ(debug_duration(milliseconds(250)), "250ms");
    EXPECT_EQ(debug_duration(microseconds(1500)), "1.5ms");
    EXPECT_EQ(debug_duration(nanoseconds(1500)), "1.5µs");
    EXPECT_EQ(debug_duration(nanoseconds(0)), "0ns");
    // A plain double is read as a number of seconds and follows the same format.
    EXPECT_EQ(debug_duration(1.5), "1.5s");
    EXPECT_EQ(debug_duration(900.0), "900s");
}

namespace {
// Builds a time point from UTC calendar fields, with microseconds as an optional last part. The
// fields are not validated, so callers must pass a real date.
TimePoint at(int y, unsigned mo, unsigned d, int h, int mi, int s, long us = 0) {
    return sys_days(year_month_day{year(y), month(mo), day(d)}) + hours(h) + minutes(mi) + seconds(s) +
           microseconds(us);
}
}  // namespace

TEST(Timestamps, WritesLogAndDatabaseForms) {
    // The log forms cut the fraction instead of rounding it: 999999 µs gives .999 and never moves
    // to the next second. The database form drops the fraction when it is zero, shortens 123000 to
    // .123 and writes 5 as .000005. The 1969 case has a negative count since the epoch, where
    // cutting toward zero would give second 41 instead of 40.
    struct Case {
        TimePoint t;
        const char* log_s;
        const char* log_ms;
        const char* db;
    } cases[] = {
        {at(2026, 12, 15, 10, 0, 0), "2026-12-15T10:00:00Z", "2026-12-15T10:00:00.000Z",
         "2026-12-15T10:00:00+00:00"},
        {at(2026, 12, 15, 10, 0, 0, 123456), "2026-12-15T10:00:00Z", "2026-12-15T10:00:00.123Z",
         "2026-12-15T10:00:00.123456+00:00"},
        {at(2026, 12, 15, 10, 0, 0, 123000), "2026-12-15T10:00:00Z", "2026-12-15T10:00:00.123Z",
         "2026-12-15T10:00:00.123+00:00"},
        {at(1999, 12, 31, 23, 59, 59, 999999), "1999-12-31T23:59:59Z", "1999-12-31T23:59:59.999Z",
         "1999-12-31T23:59:59.999999+00:00"},
        {at(1969, 7, 20, 20, 17, 40, 5), "1969-07-20T20:17:40Z", "1969-07-20T20:17:40.000Z",
         "1969-07-20T20:17:40.000005+00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(log_stamp(c.t), c.log_s);
        EXPECT_EQ(log_stamp(c.t, Precision::ms), c.log_ms);
        EXPECT_EQ(db_stamp(c.t), c.db);
        // The database form must lose nothing, so parsing it gives back the exact microsecond.
        auto back = parse_timestamp(c.db);
        ASSERT_TRUE(back) << c.db;
        EXPECT_EQ(*back, c.t) << c.db;
    }
}

TEST(Timestamps, ParsesOffsetsFractionsAndSqliteForm) {
    const TimePoint ten = at(2026, 12, 15, 10, 0, 0);
    // Each offset is subtracted to reach UTC: 11:30 at +01:30, 05:00 at -05:00 and midnight of the
    // 16th at +14:00 all mean 10:00 on the 15th. Digits after the sixth are cut off. The form with
    // a space has no zone and is read as UTC.
    struct Case {
        const char* text;
        TimePoint want;
    } cases[] = {
        {"2026-12-15T10:00:00Z", ten},
        {"2026-12-15t10:00:00z", ten},
        {"2026-12-15T11:30:00+01:30", ten},
        {"2026-12-15T05:00:00-05:00", ten},
        {"2026-12-16T00:00:00+14:00", ten},
        {"2026-12-15T10:00:00.5Z", ten + milliseconds(500)},
        {"2026-12-15T10:00:00.123456789Z", ten + microseconds(123456)},
        {"2026-12-15 10:00:00", ten},
        {"2026-12-15 10:00:00.250", ten + milliseconds(250)},
    };
    for (const auto& c : cases) {
        auto r = parse_timestamp(c.text);
        // The streamed message is evaluated only when the assertion fails, so error() is not read
        // from a successful result.
        ASSERT_TRUE(r) << c.text << ": " << r.error();
        EXPECT_EQ(*r, c.want) << c.text;
    }
    // A text with "T" needs a zone, and the offset needs its colon. Calendar limits are checked as
    // well, so 30 February and hour 24 fail instead of rolling over.
    for (const char* text :
         {"", "2026-12-15", "2026-12-15T10:00:00", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z",
          "2026-12-15T24:00:00Z", "2026-12-15T10:00:00+0100", "2026-12-15T10:00:00.Z",
          "2026-12-15T10:00:00Z trailing", "26-12-15T10:00:00Z"}) {
        auto r = parse_timestamp(text);
        EXPECT_FALSE(r) << text;
        if (!r) {
            EXPECT_EQ(r.error(), "invalid timestamp `" + std::string(text) + "`");
        }
    }
}

// Equality holds only if now_utc carries nothing finer than a microsecond, since the parser keeps
// no more than six fraction digits.
TEST(Timestamps, NowIsUtcAndRoundTrips) {
    auto now = now_utc();
    auto back = parse_timestamp(db_stamp(now));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, now);
}
