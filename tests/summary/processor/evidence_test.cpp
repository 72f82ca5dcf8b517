// The evidence steps as golden tables: speaker names, decision and action-item checks, figures notes,
// unit warnings and the appendix cut. None of them fails or deletes report text.
#include "summary/processor/evidence.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qv::summary::processor;

const std::string DECISIONS_NOTE_2 =
    "_Evidence not verified (2) — quote, speaker or claim checks failed; compare these with the recording "
    "before "
    "relying on them:_";
const std::string DECISIONS_NOTE_1 =
    "_Evidence not verified (1) — quote, speaker or claim checks failed; compare these with the recording "
    "before "
    "relying on them:_";
const std::string ACTIONS_NOTE_1 =
    "_Evidence not verified (1) — quote, speaker or claim checks failed; compare these with the recording "
    "before "
    "acting:_";

TEST(SpeakerNames, GenericLabelsTakeTheTranscriptsOnlyNameForTheKey) {
    const std::string two =
        "[00:01] [Host (S1)] hi\n[00:02] [Guest (S2)] hello\n[00:03] [Unknown speaker] x\n"
        "[00:04] [Someone (system:unknown)] y\n[00:05] [Nobody (unknown)] z\n";
    struct Case {
        std::string transcript;
        std::string report;
        std::string expected;
    } cases[] = {
        {two, "Speaker A (S1) proposed it. Speaker A will send it.",
         "Host (S1) proposed it. Host will send it."},
        {two, "Speaker B will send it.", "Speaker B will send it."},
        {two, "Participant 2 (S2) agreed; Speaker A (S9) asked.", "Guest (S2) agreed; Speaker A (S9) asked."},
        {"[00:01] [Host (S1)] hi\n[00:09] [Chair (S1)] hi\n", "Speaker A (S1) spoke.",
         "Speaker A (S1) spoke."},
        {two, "Speaker C (unknown) and Speaker D (system:unknown).",
         "Speaker C (unknown) and Speaker D (system:unknown)."},
        {two, "Speaker a (S1), speaker A (S1), Speaker 10 (S1).",
         "Speaker a (S1), speaker A (S1), Speaker 10 (S1)."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(use_transcript_speaker_names(c.report, c.transcript), c.expected) << c.report;
}

TEST(BackedRows, DecisionEntriesNeedQuoteTimeAndAnUnhedgedStatement) {
    struct Case {
        const char* transcript;
        const char* entry;
        bool backed;
    } cases[] = {
        {"[00:10] [Host (S1)] We agreed to ship the beta.", "- Ship \"we agreed to ship the beta\" [00:20]",
         true},
        {"[00:10] [Host (S1)] We agreed to ship the beta.", "- Ship \"we agreed to ship the beta\" [00:30]",
         false},
        {"[00:10] [Host (S1)] We agreed to ship the beta.", "- Ship \"we agreed to ship the beta\"", false},
        {"[00:10] [Host (S1)] ship it", "- \"ship it\" [00:10]", false},
        {"[00:10] [Host (S1)] we will not ship on friday", "- \"we will ship on friday\" [00:10]", false},
        {"[00:10] [Host (S1)] maybe we should ship friday", "- \"we should ship friday\" [00:10]", false},
        {"[00:10] [Host (S1)] could you maybe ship it friday", "- \"could you maybe ship it friday\" [00:10]",
         true},
        {"[00:10] [Host (S1)] we ship the release", "- Ship by Monday \"we ship the release\" [00:10]",
         false},
        {"[00:10] [Host (S1)] lundi we ship the release", "- Ship by Monday \"we ship the release\" [00:10]",
         true},
        {"[00:10] [Host (S1)] do we ship the release?", "- \"we ship the release\" [00:10]", false},
        {"[00:10] [Host (S1)] the license costs 12 per seat", "- It costs 12 € \"the license costs\" [00:10]",
         true},
        {"[00:10] [Host (S1)] the license costs 12 % more", "- It costs 12 € \"the license costs\" [00:10]",
         false},
        {"[00:10] [Host (S1)] the license costs 12 % more", "- It costs 13 \"the license costs\" [00:10]",
         false},
        // The next row of the same speaker joins the window when the first alone is not enough.
        {"[00:10] [Host (S1)] we agreed\n[00:12] [Host (S1)] to ship the beta",
         "- \"we agreed to ship the beta\" [00:10]", true},
        {"[00:10] [Host (S1)] we agreed\n[00:12] [Guest (S2)] to ship the beta",
         "- \"we agreed to ship the beta\" [00:10]", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(row_is_backed_by_transcript(c.entry, parse_spoken(c.transcript), false), c.backed)
            << c.transcript << " / " << c.entry;
}

TEST(BackedRows, ActionRowsNeedTheOwnerToBeTheSpeakerOrTheOneAsked) {
    const std::string transcript =
        "[00:10] [Host (S1)] I will send the deck on Friday.\n"
        "[00:20] [Host (S1)] Could you send the deck\n"
        "[01:00] [Host (S1)] Guest, could you book the room\n"
        "[01:05] [Guest (S2)] sure\n"
        "[02:00] [Unknown speaker] could you print the slides\n";
    const auto rows = parse_spoken(transcript);
    struct Case {
        const char* row;
        bool backed;
    } cases[] = {
        {"| Host | Send deck | Friday | \"i will send the deck\" | [00:10] |", true},
        {"| Guest | Send deck | Friday | \"i will send the deck\" | [00:10] |", false},
        {"| Host | Send deck | - | \"could you send the deck\" | [00:20] |", false},
        {"| Guest | Book room | - | \"could you book the room\" | [01:00] |", true},
        {"| Host | Book room | - | \"could you book the room\" | [01:00] |", false},
        {"| Guest | Print | - | \"could you print the slides\" | [02:00] |", false},
        {"| Host | Send deck | Monday | \"i will send the deck\" | [00:10] |", false},
        // No time in the last cell: the times of the quoting cells count.
        {"| Host | Send deck | Friday | \"i will send the deck\" [00:10] | n/a |", true},
    };
    for (const Case& c : cases) EXPECT_EQ(row_is_backed_by_transcript(c.row, rows, true), c.backed) << c.row;
}

TEST(KeepSupportedItems, FailedEntriesMoveBelowTheNoteAndNothingIsLost) {
    const std::string transcript =
        "[00:10] [Host (S1)] we ship the release\n[00:11] [Host (S1)] I will book the room\n";
    struct Case {
        std::string report;
        std::string expected;
    } cases[] = {
        // No entry cites a time: all move, after the "No items passed" line.
        {"# T\n\n## Key Decisions\n- Ship it \"we ship on friday\"\n- Hire Bob \"we hire bob now\"\n\n## "
         "Next\nx\n",
         "# T\n\n## Key Decisions\n\nNo items passed the quote checks.\n\n" + DECISIONS_NOTE_2 +
             "\n\n- Ship it \"we ship on friday\"\n- Hire Bob \"we hire bob now\"\n\n## Next\nx\n"},
        // A moved table entry takes the table's header lines along; no final line break stays none.
        {"## Decisions\n| Decision | Quote |\n| --- | --- |\n| Ship | \"we ship the release\" [00:10] |\n"
         "| Hire | \"nobody said this\" [00:10] |\n## Next",
         "## Decisions\n| Decision | Quote |\n| --- | --- |\n| Ship | \"we ship the release\" [00:10] |\n\n" +
             DECISIONS_NOTE_1 +
             "\n\n| Decision | Quote |\n| --- | --- |\n| Hire | \"nobody said this\" [00:10] |\n\n## Next"},
        // Every table decision failed: its header lines go below the note with the rows, not above.
        {"## Decisions\n| Decision | Quote |\n| --- | --- |\n| Hire | \"nobody said this\" [00:10] |\n",
         "## Decisions\n\nNo items passed the quote checks.\n\n" + DECISIONS_NOTE_1 +
             "\n\n| Decision | Quote |\n| --- | --- |\n| Hire | \"nobody said this\" [00:10] |\n\n"},
        // A failed action row reappears under its own header and separator.
        {"## Action Items\r\n| **Owner** | Task | Reference |\r\n| --- | --- | --- |\r\n"
         "| Host | Room | \"i will book the room\" [00:11] |\r\n| Guest | Room | \"i will book the room\" "
         "[00:11] |\r\n"
         "\r\n## Notes\r\n",
         "## Action Items\n| **Owner** | Task | Reference |\n| --- | --- | --- |\n"
         "| Host | Room | \"i will book the room\" [00:11] |\n\n" +
             ACTIONS_NOTE_1 +
             "\n\n| **Owner** | Task | Reference |\n| --- | --- | --- |\n"
             "| Guest | Room | \"i will book the room\" [00:11] |\n\n## Notes\n"},
        // The only data row failed: "No items passed" comes first, with no empty table above it.
        {"## Action Items\n| Owner | Ref |\n|---|---|\n| Guest | \"i will book the room\" [00:11] |",
         "## Action Items\n\nNo items passed the quote checks.\n\n" +
             ACTIONS_NOTE_1 + "\n\n| Owner | Ref |\n|---|---|\n| Guest | \"i will book the room\" [00:11] |"},
        // A bullet list is not examined: only the line ends change.
        {"## Action Items\r\n- Guest books \"nothing at all\"\r\n",
         "## Action Items\n- Guest books \"nothing at all\"\n"},
        // Without either heading the report comes back byte for byte.
        {"# T\r\n- \"unbacked claim here\"\r\n", "# T\r\n- \"unbacked claim here\"\r\n"},
        // Every decision backed: unchanged byte for byte.
        {"## Decisions\r\n- \"we ship the release\" [00:10]\r\n",
         "## Decisions\r\n- \"we ship the release\" [00:10]\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(keep_supported_action_items(c.report, transcript), c.expected) << c.report;
}

TEST(Figures, NotesAndWarningsForUnitsTheReportChanged) {
    const std::string growth = "[02:10] [Host (S1)] growth was 12 percent\n";
    const std::string different =
        "\n\n_Figures with a different unit in this summary than in the meeting — the meeting says:_\n\n"
        "- 12 — said as [02:10] \"growth was 12 percent\"\n";
    const std::string missing =
        "\n\n_Figures said in the meeting but not in this summary:_\n\n- [02:10] \"growth was 12 percent\"\n";
    struct Case {
        std::string transcript;
        std::string report;
        std::string note;
        std::string marked;
    } cases[] = {
        {growth, "growth: 12 €", different, "growth: 12 € ⚠ meeting says \"12 percent\" [02:10]"},
        {growth, "growth: 12 € ⚠ meeting says \"12 percent\" [02:10]", "",
         "growth: 12 € ⚠ meeting says \"12 percent\" [02:10]"},
        {growth, "growth: 12", "", "growth: 12"},
        {growth, "growth: high, met at 12:30", missing, "growth: high, met at 12:30"},
        {"[00:05] [Host (S1)] 5 % now and 5 € later\n", "costs 5 €", "", "costs 5 €"},
        {"[00:05] [Host (S1)] we saw 5 users\n", "5 € and 7 %", "", "5 € and 7 %"},
        {"[123:04] [Host (S1)] 2.5 k$ total\n", "total 2500 %",
         "\n\n_Figures with a different unit in this summary than in the meeting — the meeting says:_\n\n"
         "- 2500 — said as [123:04] \"2.5 k$ total\"\n",
         "total 2500 % ⚠ meeting says \"2.5 k$\" [123:04]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(figures_note(c.report, c.transcript), c.note) << c.report;
        EXPECT_EQ(mark_wrong_units(c.report, c.transcript), c.marked) << c.report;
    }
    // The already-marked report counts 12 € and the warning's "12 percent": no different unit left.
    EXPECT_EQ(mark_wrong_units(mark_wrong_units("growth: 12 €", growth), growth),
              "growth: 12 € ⚠ meeting says \"12 percent\" [02:10]");
}

TEST(Figures, AppendixCutAtTheFirstMarkerOrHeading) {
    EXPECT_EQ(report_without_evidence_appendix("# R\nbody  \n\n<!-- quorvantelix:source-evidence -->\n\n_x_"),
              "# R\nbody");
    EXPECT_EQ(report_without_evidence_appendix(
                  "# R\n\n\n_Figures said in the meeting but not in this summary:_\n\n- a"),
              "# R");
    EXPECT_EQ(report_without_evidence_appendix("# R\nno appendix  \n"), "# R\nno appendix  \n");
}

}  // namespace
