// The Deep pass's window decisions: grouping, the audio cut, plausibility and the language.
#include "audio/deep_transcript/windows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv::audio::deep_transcript {
namespace {

LiveLine line(const char* id, double start, double end, std::optional<std::string> speaker = "mic",
              const char* text = "words") {
    LiveLine l;
    l.id = id;
    l.audio_start_time = start;
    l.audio_end_time = end;
    l.transcript = text;
    l.speaker = speaker;
    // The source is the speaker up to the colon: "system:S1" gives "system". Without a colon find
    // returns npos and the whole name is kept, as for "mic".
    l.source = speaker ? std::optional<std::string>(speaker->substr(0, speaker->find(':'))) : std::nullopt;
    return l;
}

// Reduces windows to their line ids, so that a failed comparison prints something readable.
std::vector<std::vector<std::string>> ids(const std::vector<Window>& windows) {
    std::vector<std::vector<std::string>> out;
    for (const auto& w : windows) {
        out.emplace_back();
        for (const auto& l : w) out.back().push_back(l.id);
    }
    return out;
}

using Ids = std::vector<std::vector<std::string>>;

TEST(PlanWindows, GroupsOneSpeakerWithinTheLimits) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<LiveLine> lines;
        Ids expected;
    };
    // In the first row a to c span 20 s, while adding d would make 26 s. A gap must stay below 2
    // s, and an overlap counts as a negative gap. Speakers are compared in full, not by source,
    // and two missing speakers are equal. A line whose time is NaN stands alone, and its
    // neighbours do not join across it.
    const std::vector<Case> cases = {
        {"25 s limit",
         {line("a", 0, 4), line("b", 4.5, 9), line("c", 10, 20), line("d", 21, 26)},
         {{"a", "b", "c"}, {"d"}}},
        {"gap of exactly 2 s", {line("a", 0, 4), line("b", 6, 8)}, {{"a"}, {"b"}}},
        {"gap of 1.99 s", {line("a", 0, 4), line("b", 5.99, 8)}, {{"a", "b"}}},
        {"overlapping line joins", {line("a", 0, 4), line("b", 3, 5)}, {{"a", "b"}}},
        {"alternating speakers",
         {line("a", 0, 1), line("b", 1, 2, "system:S1"), line("c", 2, 3), line("d", 3, 4, "system:S1")},
         {{"a"}, {"b"}, {"c"}, {"d"}}},
        {"same source, other speaker", {line("a", 0, 1, "system:S1"), line("b", 1, 2, "system:S2")}, {{"a"}, {"b"}}},
        {"both without speaker", {line("a", 0, 1, std::nullopt), line("b", 1, 2, std::nullopt)}, {{"a", "b"}}},
        {"time that is not a number", {line("a", 0, 1), line("b", nan, 2), line("c", 2, 3)}, {{"a"}, {"b"}, {"c"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(plan_windows(c.lines)), c.expected) << c.name;
}

TEST(WindowAudioSpan, KeepsOtherSpeakersOutOfTheCut) {
    using Span = std::optional<std::pair<double, double>>;
    // Runs from 10 to 18 s. With margins of 0.3 s before and 0.5 s after, its undisturbed cut is
    // 9.7 to 18.5 s.
    const Window w = {line("w1", 10.0, 14.0), line("w2", 14.5, 18.0)};
    struct Case {
        const char* name;
        Window window;
        std::vector<LiveLine> all;
        Span expected;
    };
    // Another speaker's line ending at 9.9 or starting at 18.2 s moves the cut to that time. One
    // inside the window, such as 17 to 19 s, leaves no usable cut, but one that ends exactly at 10
    // s only removes the margin. A start at 0.1 s would give -0.2 and is raised to zero.
    const std::vector<Case> cases = {
        {"neighbours shorten the margins",
         w,
         {line("x", 5, 9.9, "system:S1"), w[0], w[1], line("y", 18.2, 20, "system:S1")},
         std::pair{9.9, 18.2}},
        {"no neighbours", w, {w[0], w[1]}, std::pair{9.7, 18.5}},
        {"own speaker elsewhere is ignored", w, {line("o", 9.8, 9.9), line("p", 18.1, 19)}, std::pair{9.7, 18.5}},
        {"overlap gives none", w, {line("x", 17.0, 19.0, "system:S1")}, std::nullopt},
        {"touching start is no overlap", w, {line("x", 5, 10.0, "system:S1")}, std::pair{10.0, 18.5}},
        {"never before zero", {line("a", 0.1, 2)}, {}, std::pair{0.0, 2.5}},
        {"empty window", {}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        const Span got = window_audio_span(c.window, c.all);
        // Stops the test on a mismatch, because the lines below read both values.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        if (!got) continue;
        // Sums such as 10.0 - 0.3 are not exact in binary, hence the tolerance.
        EXPECT_NEAR(got->first, c.expected->first, 1e-9) << c.name;
        EXPECT_NEAR(got->second, c.expected->second, 1e-9) << c.name;
    }
}

TEST(WindowIsPlausible, ComparesWordsOfThreeOrMoreCharacters) {
    struct Case {
        const char* live;
        const char* deep;
        bool expected;
    };
    // Two of five live words found again are enough, one is not. With fewer than four words to
    // compare, any text that is not blank passes; blank text fails in every row. A repeated live
    // word counts each time: "don't" twice makes 2 of 4.
    const std::vector<Case> cases = {
        {"the budget review starts monday", "Budget: Monday.", true},  // 2 of 5
        {"the budget review starts monday", "Budget only", false},     // 1 of 5
        {"yes we did", "completely different", true},                   // under four words
        {"yes we did", "  \t ", false},
        {"the budget review starts monday", "", false},
        {"", "", false},
        {"Don\u2019t don\u2019t stop believing", "don't", true},       // 2 of 4, U+2019 folded
        {"ÉCOLE Über straße große", "école über", true},                // Unicode lower-casing
        {"naïve café déjà résumé", "naive cafe deja resume", false},    // accents are letters of their own
    };
    for (const auto& c : cases) EXPECT_EQ(window_is_plausible(c.live, c.deep), c.expected) << c.live << " | " << c.deep;
    // "go" and "ab" are too short, a hyphen separates words, an apostrophe does not, digits count
    // as letters and repeats are kept.
    EXPECT_EQ(plausibility_words("Don\u2019t go, don't-stop 12345 ab"),
              (std::vector<std::string>{"don't", "don't", "stop", "12345"}));
}

TEST(DetectLanguage, AsksThePortAndFallsBackToAuto) {
    const std::vector<LiveLine> lines = {line("a", 0, 1, "mic", "Guten Morgen"), line("b", 1, 2, "mic", "zusammen")};
    std::vector<std::string> seen;
    // The detector gets the texts alone, one entry per line and in line order.
    EXPECT_EQ(detect_language(lines,
                              [&](const std::vector<std::string>& texts) {
                                  seen = texts;
                                  return std::optional<std::string>("de");
                              }),
              "de");
    EXPECT_EQ(seen, (std::vector<std::string>{"Guten Morgen", "zusammen"}));
    // A detector without an answer and no detector at all both lead to "auto", so callers need no
    // case of their own for either.
    EXPECT_EQ(detect_language(lines, [](const auto&) { return std::optional<std::string>(); }), "auto");
    EXPECT_EQ(detect_language(lines, {}), "auto");
}

}  // namespace
}  // namespace qv::audio::deep_transcript
