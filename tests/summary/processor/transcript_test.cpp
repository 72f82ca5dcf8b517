// Transcript rows, words, cited times, figures and the small matching functions.
#include "summary/processor/transcript.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qv::summary::processor;
using Words = std::vector<std::string>;

// Six lines go in and four rows come out: the second has no stamp and the last has one in Arabic
// digits. Line ends may be CR LF or LF, and a stamp need not open its line, as "hello [0:07]"
// shows.
TEST(ParseSpoken, ReadsStampSpeakerAndTextAndSkipsLinesWithoutAStamp) {
    const auto rows = parse_spoken(
        "hello [0:07]\r\nno stamp here\n[1:05 – 1:20] [Host] ok\n[01:23] [Host (S2)] We ship on Friday.  \n"
        "[02:00] [unclosed text \n[٣:٠٥] arabic digits\n");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].seconds, 7u);
    EXPECT_EQ(rows[0].speaker, "");
    EXPECT_EQ(rows[0].text, "");
    // A range counts from its start: 1:05 is 1 * 60 + 5 = 65, and the 1:20 end leaves no trace in
    // the row.
    EXPECT_EQ(rows[1].seconds, 65u);
    EXPECT_EQ(rows[1].speaker, "Host");
    EXPECT_EQ(rows[1].text, "ok");
    EXPECT_EQ(rows[2].speaker, "Host (S2)");
    EXPECT_EQ(rows[2].text, "We ship on Friday.");
    EXPECT_EQ(rows[2].words, (Words{"we", "ship", "on", "friday"}));
    EXPECT_EQ(rows[3].speaker, "");
    EXPECT_EQ(rows[3].text, "[unclosed text ");  // no closing bracket: trailing space kept
}

TEST(Words, LowerCasesKeepsRunsOfTwoAndReadsTheFrenchElision) {
    // "N'" is read as the word "ne", while the single letters "a" and "t" fall under the
    // two-character minimum and vanish.
    EXPECT_EQ(words("N'a-t-il pas dit OK ?"), (Words{"ne", "il", "pas", "dit", "ok"}));
    EXPECT_EQ(words("n’est ÉTÉ x 42 Straße"), (Words{"ne", "est", "été", "42", "straße"}));
    EXPECT_EQ(words("日本語 ½½"), (Words{"日本語", "½½"}));
}

TEST(RowTimes, EachMatchConsumesItsDelimiters) {
    // 1:23 is 83 seconds. Its match takes the following space too, so 2:34 has no delimiter left
    // before it and is passed over.
    EXPECT_EQ(row_times("at 1:23 2:34"), (std::vector<std::uint32_t>{83}));
    // 10:05 gives 605 and 123:59 gives 123 * 60 + 59 = 7439; the three-part 1:2:33 yields nothing.
    EXPECT_EQ(row_times("[10:05] and 1:2:33 and 123:59"), (std::vector<std::uint32_t>{605, 7439}));
}

TEST(FiguresAt, ValuesUnitsAndEnds) {
    // The dot in "1.234" groups thousands, while the comma in "3,5" is a decimal mark. A leading
    // "$" sets the unit but stays outside the covered range, and "million" is covered without
    // multiplying the value.
    struct Case {
        const char* text;
        double value;
        std::optional<Unit> unit;
        const char* covered;  // text[start, end)
    } cases[] = {
        {"x2 costs 1.234 €", 1234, Unit::Currency, "1.234 €"},
        {"5k$", 5000, Unit::Currency, "5k$"},
        {"12 pour cent", 12, Unit::Percent, "12 pour"},
        {"12 pour-cent", 12, std::nullopt, "12"},
        {"12 dollars", 12, Unit::Currency, "12 dollars"},
        {"12%", 12, Unit::Percent, "12%"},
        {"$5 million", 5, Unit::Currency, "5 million"},
        {"3,5 crédits", 3.5, Unit::Credits, "3,5 crédits"},
        {"1 234 567 EUR", 1234567, Unit::Currency, "1 234 567 EUR"},
    };
    for (const Case& c : cases) {
        const std::string_view text = c.text;
        auto f = figures_at(text);
        // Stops the test when there is no figure, because the lines below read f[0].
        ASSERT_EQ(f.size(), 1u) << c.text;
        EXPECT_DOUBLE_EQ(f[0].value, c.value) << c.text;
        EXPECT_EQ(f[0].unit, c.unit) << c.text;
        EXPECT_EQ(text.substr(f[0].start, f[0].end - f[0].start), c.covered) << c.text;
    }
    EXPECT_TRUE(figures_at("١٢ and x12").empty());  // other digits fail the parse; x12 is a word
}

TEST(Matching, HeadingsSpeakersAndInOrderWords) {
    const std::vector<std::string_view> decisions = {"key decisions", "decisions"};
    EXPECT_TRUE(heading_is("## Key Decisions", decisions));
    EXPECT_TRUE(heading_is("**DECISIONS**", decisions));
    // A hash prefix or a bold wrapper is accepted, but not both together.
    EXPECT_FALSE(heading_is("## **Key Decisions**", decisions));

    // Names are compared as whole words, so "hostbot" does not name Host.
    EXPECT_FALSE(names_speaker("ask hostbot", "Host (S1)"));
    EXPECT_TRUE(names_speaker("ask s1 now", "Host (S1)"));
    EXPECT_TRUE(names_speaker("Ask HOST.", "Host (S1)"));
    EXPECT_FALSE(names_speaker("unknown speaker", "Unknown speaker"));
    EXPECT_TRUE(is_unknown_speaker("system:unknown"));
    EXPECT_TRUE(is_unknown_speaker(""));
    EXPECT_FALSE(is_unknown_speaker("Host (S1)"));

    // The positions index the second list: "we", "ship" and "friday" stand at 1, 3 and 5 with
    // other words between them.
    auto [len, positions] =
        in_order_match({"we", "ship", "friday"}, {"so", "we", "will", "ship", "on", "friday"});
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(positions, (std::vector<std::size_t>{1, 3, 5}));
}

}  // namespace
