// Sentence assembly: where a fragment ends a sentence, how fragments join, and the idle rule.
#include "translation/sentences.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace qv::translation::sentences {
namespace {

// A full stop is not enough by itself: after an abbreviation, a single initial or a whole number
// such as "15." the sentence stays open, while "1.5." and "3rd." close it. Closing quotes and
// brackets are looked through to the mark before them, so `"stop!"` ends a sentence and a bare
// pair of quotes does not.
TEST(SentenceEnd, DecidesOnTheFragmentsLastMark) {
    const struct {
        const char* fragment;
        bool ends;
    } cases[] = {
        {"Smith tomorrow.", true},
        {"Please call Dr.", false},
        {"see e.g.", false},
        {"signed J.", false},
        {"We grew by 15.", false},
        {"in 2024.", false},
        {"We grew by 15 percent.", true},
        {"the 3rd.", true},
        {"version 1.5.", true},
        {"Mme.", false},
        {"Really?", true},
        {"He said \"stop!\"", true},
        {"(yes.)", true},
        {"wait…", true},
        {"你好。", true},
        {"本当？", true},
        {"no mark", false},
        {"\"\"", false},
        {"comma,", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ends_sentence(c.fragment), c.ends) << c.fragment;
}

TEST(SentenceAssembler, JoinsFragmentsOfOneLabelIntoOneSentence) {
    SentenceAssembler a;
    EXPECT_FALSE(a.push("mic", 1, "  ", true, 0.5));  // white space changes nothing
    EXPECT_FALSE(a.push("mic", 7, " Please call Dr. ", true, 1.0));
    auto s = a.push("mic", 8, "Smith tomorrow.", true, 2.0);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->text, "Please call Dr. Smith tomorrow.");
    // Segment 1 held white space alone, so it left no id behind. The fragments were trimmed and
    // joined with one space.
    EXPECT_EQ(s->segment_ids, (std::vector<std::uint64_t>{7, 8}));
    EXPECT_EQ(s->source, "mic");
    EXPECT_TRUE(a.pending_labels().empty());
}

TEST(SentenceAssembler, KeepsSpeakersApartAndAndsTheOwnAudioFlag) {
    SentenceAssembler a;
    EXPECT_FALSE(a.push("system:S1", 1, "Hello", true, 1.0));
    EXPECT_FALSE(a.push("system:S2", 2, "Bonjour", true, 1.0));
    // One `false` among the three fragments of S1 is enough to clear the flag for the whole
    // sentence, while S2 keeps its own.
    EXPECT_FALSE(a.push("system:S1", 3, "there", false, 2.0));
    auto s1 = a.push("system:S1", 4, "friend.", true, 3.0);
    ASSERT_TRUE(s1);
    EXPECT_EQ(s1->text, "Hello there friend.");
    EXPECT_FALSE(s1->own_audio_excluded);
    auto s2 = a.push("system:S2", 5, "à tous.", true, 3.0);
    ASSERT_TRUE(s2);
    EXPECT_TRUE(s2->own_audio_excluded);
    EXPECT_TRUE(is_inbound("system:S2") && is_inbound("system") && !is_inbound("mic:unknown"));
}

TEST(SentenceAssembler, A400CharacterTextIsASentenceWithoutAnEnd) {
    SentenceAssembler a;
    // The two-byte letter tells the two ways of counting apart: by bytes, 37 words and their
    // spaces would already reach 406.
    const std::string word = "é" + std::string(8, 'a');  // 9 characters, 10 bytes
    std::optional<Sentence> out;
    int pushes = 0;
    while (!out && pushes < 100) out = a.push("mic", pushes++, word, true, 1.0);
    ASSERT_TRUE(out);
    // Counted in characters, not bytes: 40 words and their spaces are 399 characters, 41 are 409.
    EXPECT_EQ(pushes, 41);
    EXPECT_EQ(out->segment_ids.size(), 41u);
}

TEST(SentenceAssembler, IdleSentencesWaitWhileTheirDirectionKeepsSpeaking) {
    SentenceAssembler a;
    EXPECT_FALSE(a.push("mic", 1, "We grew by 15.", true, 10.0));
    EXPECT_TRUE(a.idle_labels(12.0, 2.5).empty());
    // The limit is inclusive: 10.0 + 2.5 = 12.5 is already idle.
    EXPECT_EQ(a.idle_labels(12.5, 2.5), std::vector<std::string>{"mic"});
    a.observe_speech("mic:unknown", 12.0);  // the same direction
    a.observe_speech("system", 20.0);       // the other one does not hold it
    // Negative, NaN and infinite times are ignored; an infinite one taken as the latest speech
    // would hold the sentence back for good.
    for (double bad : {-1.0, std::nan(""), HUGE_VAL}) a.observe_speech("mic", bad);
    EXPECT_TRUE(a.idle_labels(14.0, 2.5).empty());
    // The wait now counts from the speech at 12.0, hence 14.5.
    EXPECT_EQ(a.idle_labels(14.5, 2.5), std::vector<std::string>{"mic"});
    auto s = a.take("mic");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->text, "We grew by 15.");
    // take() removes what it returns.
    EXPECT_FALSE(a.take("mic"));
}

}  // namespace
}  // namespace qv::translation::sentences
