// Reply clean-up, the visibility check, quotation protection, language names and the meeting name.
#include "summary/processor/markdown.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qv::summary::processor;

TEST(CleanMarkdown, StripsReasoningAndOneMarkdownFence) {
    struct Case {
        const char* reply;
        const char* text;
        bool changed;
    } cases[] = {
        {"```markdown\n# Report\nBody\n```", "# Report\nBody", false},
        {"  ```\r\n# R\n```  ", "# R", false},
        {"```json\n{}\n```", "```json\n{}\n```", false},
        {"<think>plan</think>", "", true},
        {"<THINKING a=1>x\ny</thinking >\n# R", "# R", true},
        {"<think>open\n# R", "<think>open\n# R", false},
    };
    for (const Case& c : cases) {
        auto r = clean_llm_markdown_detailed(c.reply);
        EXPECT_EQ(r.text, c.text) << c.reply;
        EXPECT_EQ(r.changed, c.changed) << c.reply;
    }
    const std::string long_reasoning = "<think>" + std::string(1 << 20, 'x') + "\n</think>\n# R";
    EXPECT_EQ(clean_llm_markdown_detailed(long_reasoning).text, "# R");
    EXPECT_EQ(require_visible_markdown("Final summary", "").error(),
              "Final summary returned no visible summary content after reasoning removal");
    EXPECT_EQ(require_visible_markdown("Translation", "<think>open\n# R").error(),
              "Translation contained an unterminated reasoning marker");
    EXPECT_TRUE(require_visible_markdown("Final summary", "# R"));
}

TEST(ProtectedQuotes, PlaceholdersGoOutAndTheQuotationsComeBackExactly) {
    const std::string text = "He said \"we ship it\", “on friday”, « très bien » and \"ok\".";
    auto p = ProtectedQuotes::make(text);
    EXPECT_EQ(p.text(), "He said `SM_QUOTE_0_0`, `SM_QUOTE_0_1`, `SM_QUOTE_0_2` and \"ok\".");
    EXPECT_EQ(p.restore("Er sagte `SM_QUOTE_0_0`, `SM_QUOTE_0_1`, `SM_QUOTE_0_2` und \"ok\".").value(),
              "Er sagte \"we ship it\", “on friday”, « très bien » und \"ok\".");
    for (const char* bad :
         {"`SM_QUOTE_0_0` `SM_QUOTE_0_1`", "`SM_QUOTE_0_0` `SM_QUOTE_0_0` `SM_QUOTE_0_1` `SM_QUOTE_0_2`",
          "SM_QUOTE_0_0 `SM_QUOTE_0_1` `SM_QUOTE_0_2`"})
        EXPECT_EQ(p.restore(bad).error(), QUOTATION_CHANGED) << bad;

    auto nonce = ProtectedQuotes::make("SM_QUOTE_0_ is taken: \"one two\" and \"three four\"");
    EXPECT_EQ(nonce.text(), "SM_QUOTE_0_ is taken: `SM_QUOTE_1_0` and `SM_QUOTE_1_1`");
    auto none = ProtectedQuotes::make("no quotes SM_QUOTE_9_9");
    EXPECT_EQ(none.text(), "no quotes SM_QUOTE_9_9");
    EXPECT_EQ(none.restore("anything SM_QUOTE_7_7").value(), "anything SM_QUOTE_7_7");
}

TEST(LanguageNames, CodesMapByPrimarySubtag) {
    struct Case {
        const char* code;
        std::optional<std::string> name;
    } cases[] = {{"EN_us", "English"},    {"en-GB", "English"},
                 {"En", "English"},       {"zh_TW", "Traditional Chinese"},
                 {"zh-HK", "Chinese"},    {"ZH-cn", "Chinese"},
                 {"pt-BR", "Portuguese"}, {"no", "Norwegian"},
                 {"eng", std::nullopt},   {"", std::nullopt},
                 {"xx", std::nullopt},    {" en", std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(language_name_from_code(c.code), c.name) << c.code;
}

TEST(MeetingName, FirstHashSpaceLineWithRepetitionsRemoved) {
    EXPECT_EQ(extract_meeting_name_from_markdown("Notes\n\n# # Weekly sync \r\n# Other"), "Weekly sync");
    EXPECT_EQ(extract_meeting_name_from_markdown("#Weekly sync"), std::nullopt);
    EXPECT_EQ(extract_meeting_name_from_markdown("## Sub\n# "), "");
    EXPECT_EQ(extract_meeting_name_from_markdown(" # indented"), std::nullopt);
}

}  // namespace
