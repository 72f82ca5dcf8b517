// The transcript replacement on a migrated database: the overlap vote, the coverage of corrections,
// the refusals (which must leave every row as it was) and what a successful swap stores.
#include "audio/retranscription/replace.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "database/manager.hpp"
#include "support/test_env.hpp"

namespace {

using qv::audio::recording::StoredTranscriptSegment;
using namespace qv::audio::retranscription;

// Runs the transcript replacement on a real SQLite database and compares the stored rows before
// and after. SetUp creates the meetings m1 and m2, add_old gives m1 its old rows and speaker
// corrections, and replace runs the swap in a transaction that is committed on success alone.
// After a refusal, snapshot must return the same text as before; after a success, stored gives the
// speaker labels of the new rows. Most of the rules are checked by one table of cases that share a
// database, so the rows of m1 are reset before each case.
struct Old {
    std::string id;
    // Seconds into the recording. An unset value is bound as SQL NULL, which makes the row
    // untimed.
    std::optional<double> start, end;
    std::optional<std::string> speaker;
    std::optional<std::string> override_speaker;  // a speaker_overrides row when set
};

// The duration is derived from the two times. Text and id are tied together, so "text n1" in a
// snapshot shows which new row was stored.
StoredTranscriptSegment new_row(const std::string& id, double start, double end) {
    return {id, "text " + id, "2026-12-16T10:00:00+00:00", start, end, end - start};
}

class ReplaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto dir = qv::test::make_temp_dir("replace-db");
        auto manager = qv::database::DatabaseManager::create(dir / "db.sqlite", dir / "legacy.db");
        ASSERT_TRUE(manager) << manager.error().to_string();
        // The optional lets the fixture exist before there is a database. The ASSERT above leaves
        // SetUp before a failed result could be dereferenced.
        manager_.emplace(std::move(*manager));
        auto conn = manager_->pool().acquire();
        ASSERT_TRUE(conn);
        // The row of m2 is there to show that another meeting survives the swap. The Deep row
        // names old-x, which has no row in transcripts, so it can be found by its meeting id but
        // not through a transcript.
        ASSERT_TRUE((*conn)->execute_script(
            "INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES ('m1', 'Standup', "
            "'2026-12-01T09:00:00+00:00', '2026-12-01T09:00:00+00:00', '/tmp/m1');"
            "INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES ('m2', 'Other', "
            "'2026-12-01T09:00:00+00:00', '2026-12-01T09:00:00+00:00', '/tmp/m2');"
            "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, "
            "speaker) VALUES ('other-1', 'm2', 'kept', 't', 0, 5, 'mic');"
            "INSERT INTO deep_transcripts (transcript_id, meeting_id, deep_text, engine) VALUES ('old-x', 'm1', "
            "'deep', 'whisper');"
            "INSERT INTO deep_transcript_runs (meeting_id, engine, status) VALUES ('m1', 'whisper', 'done');"));
    }

    // A failed ASSERT ends this helper alone; the calling test is marked as failed but runs on.
    void exec(const std::string& sql) {
        auto conn = manager_->pool().acquire();
        ASSERT_TRUE(conn);
        ASSERT_TRUE((*conn)->execute_script(sql)) << sql;
    }

    void add_old(const std::vector<Old>& rows) {
        auto conn = manager_->pool().acquire();
        ASSERT_TRUE(conn);
        for (const auto& r : rows) {
            auto stmt = (*conn)->prepare(
                "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, "
                "audio_end_time, speaker) VALUES (?, 'm1', 'old', 't', ?, ?, ?)");
            ASSERT_TRUE(stmt);
            stmt->bind_all(r.id, r.start, r.end, r.speaker);
            ASSERT_TRUE(stmt->execute());
            if (!r.override_speaker) continue;
            // The original speaker is set to 'before', so that stored can tell an override written
            // by the replacement, whose original is NULL, from an old one left in place.
            auto o = (*conn)->prepare(
                "INSERT INTO speaker_overrides (transcript_id, meeting_id, speaker, original_speaker) VALUES "
                "(?, 'm1', ?, 'before')");
            ASSERT_TRUE(o);
            o->bind_all(r.id, *r.override_speaker);
            ASSERT_TRUE(o->execute());
        }
    }

    // Runs the replacement in a transaction, committed only on success as the run does.
    qv::expected<void, std::string> replace(const std::vector<StoredTranscriptSegment>& rows) {
        auto conn = manager_->pool().acquire();
        EXPECT_TRUE(conn);
        // Declared after conn and so destroyed before it: a transaction that was not committed
        // ends while its connection is still held.
        auto tx = qv::database::Transaction::begin(conn->get());
        EXPECT_TRUE(tx);
        auto done = replace_transcript_keeping_speakers(*tx, "m1", rows);
        if (done) {
            EXPECT_TRUE(tx->commit());
        }
        return done;
    }

    // Every row of the tables the replacement touches, as one text to compare before and after.
    std::string snapshot() {
        std::string out;
        auto conn = manager_->pool().acquire();
        // Joining text with NULL gives NULL in SQL, so each column that may be NULL goes through
        // IFNULL; otherwise one missing time would wipe out the whole line. The first two queries
        // are sorted, which keeps the text comparable between calls.
        for (const char* sql :
             {"SELECT id || '|' || meeting_id || '|' || transcript || '|' || IFNULL(audio_start_time, '-') || "
              "'|' || IFNULL(audio_end_time, '-') || '|' || IFNULL(speaker, '-') FROM transcripts ORDER BY id",
              "SELECT transcript_id || '|' || speaker || '|' || IFNULL(original_speaker, 'NULL') FROM "
              "speaker_overrides ORDER BY transcript_id",
              "SELECT transcript_id FROM deep_transcripts", "SELECT meeting_id FROM deep_transcript_runs"}) {
            auto stmt = (*conn)->prepare(sql);
            EXPECT_TRUE(stmt);
            while (*stmt->step()) out += stmt->row().text(0) + "\n";
            // Ends the section of one table, so a row missing from one and added to the next
            // cannot give the same text.
            out += "--\n";
        }
        return out;
    }

    // (speaker, override speaker or "-") of the meeting's rows, in id order.
    std::vector<std::pair<std::string, std::string>> stored() {
        std::vector<std::pair<std::string, std::string>> out;
        auto conn = manager_->pool().acquire();
        // The LEFT JOIN keeps rows without an override, and these show "-" as their second value.
        auto stmt = (*conn)->prepare(
            "SELECT t.speaker, IFNULL(o.speaker, '-'), IFNULL(o.original_speaker, 'NULL') FROM transcripts t "
            "LEFT JOIN speaker_overrides o ON o.transcript_id = t.id WHERE t.meeting_id = 'm1' ORDER BY t.id");
        while (*stmt->step()) {
            // An override that was carried over must have no original speaker.
            if (stmt->row().text(1) != "-") {
                EXPECT_EQ(stmt->row().text(2), "NULL");
            }
            out.emplace_back(stmt->row().text(0), stmt->row().text(1));
        }
        return out;
    }

    std::optional<qv::database::DatabaseManager> manager_;
};

// The time is the start of the corrected old row, not the place where cover is lost: the case with
// a gap at 15.0 still reports 10.0. Each case that expects this text has its correction start at
// 10.
const std::string LOST_AT_10 =
    "Enhance would lose or change a speaker correction near 10.0s. The existing transcript was preserved. "
    "Use Import audio for a separate transcription.";

// One line of the table. A refused case leaves after empty, because the test does not compare it
// then.
struct Case {
    const char* name;
    std::vector<Old> old_rows;
    std::vector<StoredTranscriptSegment> new_rows;
    std::optional<std::string> refusal;                      // nothing: accepted
    std::vector<std::pair<std::string, std::string>> after;  // (speaker, override or "-") per new row, id order
};

TEST_F(ReplaceTest, VoteCoverageAndReliabilityTable) {
    // A correction must be covered over its full length and win the vote in the rows that cover
    // it. For 10 to 20, new rows 9 to 15 and 15 to 21 leave nothing open, while a second row
    // starting at 15.5 leaves 15 to 15.5 uncovered. In a new row from 10 to 15, a corrected part
    // of 2 s loses to 3 s of another label, and one of 3 s wins over 2 s. A correction that has no
    // usable label or no time span is refused with the other message.
    const std::vector<Case> cases = {
        {"no timed old rows: unknown label, no override",
         {{"o1", std::nullopt, std::nullopt, "system:S1", std::nullopt}},
         {new_row("n1", 0, 2)},
         std::nullopt,
         {{"recording:unknown", "-"}}},
        {"unknown and empty speakers do not vote",
         {{"o1", 0, 4, "system:unknown", std::nullopt},
          {"o2", 0, 4, "mic:unknown", std::nullopt},
          {"o3", 0, 4, "", std::nullopt},
          {"o4", 3, 4, "mic", std::nullopt}},
         {new_row("n1", 0, 4)},
         std::nullopt,
         {{"mic", "-"}}},
        {"a point row at 10.0 votes for 9.5 to 10.5",
         {{"o1", 10.0, 10.0, "system:S1", std::nullopt}},
         {new_row("n1", 9.0, 9.6), new_row("n2", 10.4, 11.0), new_row("n3", 10.5, 11.0)},
         std::nullopt,
         {{"system:S1", "-"}, {"system:S1", "-"}, {"recording:unknown", "-"}}},
        {"equal overlap: the later label in byte order wins",
         {{"o1", 0, 1, "system:S1", std::nullopt}, {"o2", 1, 2, "system:S2", std::nullopt}},
         {new_row("n1", 0, 2)},
         std::nullopt,
         {{"system:S2", "-"}}},
        {"correction split over two touching new rows is carried to both",
         {{"o1", 10, 20, "system:S1", "system:S2"}},
         {new_row("n1", 9, 15), new_row("n2", 15, 21)},
         std::nullopt,
         {{"system:S2", "system:S2"}, {"system:S2", "system:S2"}}},
        {"a gap of half a second under a correction is refused",
         {{"o1", 10, 20, "system:S1", "system:S2"}},
         {new_row("n1", 9, 15), new_row("n2", 15.5, 21)},
         LOST_AT_10,
         {}},
        {"corrected 2 s against uncorrected 3 s is refused",
         {{"o1", 10, 12, "system:S1", "system:S2"}, {"o2", 12, 15, "system:S1", std::nullopt}},
         {new_row("n1", 10, 15)},
         LOST_AT_10,
         {}},
        {"corrected 3 s against uncorrected 2 s is carried",
         {{"o1", 10, 13, "system:S1", "system:S2"}, {"o2", 13, 15, "system:S1", std::nullopt}},
         {new_row("n1", 10, 15)},
         std::nullopt,
         {{"system:S2", "system:S2"}}},
        {"a correction no new row reaches is refused",
         {{"o1", 10, 20, "mic", "system:S2"}},
         {new_row("n1", 0, 5)},
         LOST_AT_10,
         {}},
        {"an override of spaces is unreliable",
         {{"o1", 10, 20, "system:S1", "   "}},
         {new_row("n1", 10, 20)},
         std::string(UNRELIABLE_CORRECTION_REFUSAL),
         {}},
        {"an override ending in :UNKNOWN is unreliable",
         {{"o1", 10, 20, "system:S1", "system:UNKNOWN"}},
         {new_row("n1", 10, 20)},
         std::string(UNRELIABLE_CORRECTION_REFUSAL),
         {}},
        {"an override on an untimed row is unreliable",
         {{"o1", 10, std::nullopt, "system:S1", "system:S2"}},
         {new_row("n1", 10, 20)},
         std::string(UNRELIABLE_CORRECTION_REFUSAL),
         {}},
        {"an override on a zero-length row is unreliable",
         {{"o1", 10, 10, "system:S1", "system:S2"}},
         {new_row("n1", 9, 11)},
         std::string(UNRELIABLE_CORRECTION_REFUSAL),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database. A successful case has deleted the run row of m1 and a
        // refused one has kept it, so it is put back with OR IGNORE.
        exec("DELETE FROM speaker_overrides; DELETE FROM transcripts WHERE meeting_id = 'm1';"
             "INSERT OR IGNORE INTO deep_transcript_runs (meeting_id, engine, status) VALUES ('m1', 'whisper', "
             "'done');");
        add_old(c.old_rows);
        // Taken after the old rows are in and before the swap, so a refusal is compared with
        // exactly what it found.
        const std::string before = snapshot();
        auto done = replace(c.new_rows);
        if (c.refusal) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), *c.refusal);
            EXPECT_EQ(snapshot(), before);
            continue;
        }
        ASSERT_TRUE(done) << done.error();
        // Both sides are in id order, so the first pair belongs to n1 and the second to n2.
        EXPECT_EQ(stored(), c.after);
    }
}

TEST_F(ReplaceTest, SuccessDropsDeepRowsAndTouchesNoOtherMeeting) {
    // One old row from 0 to 5 overlaps both new rows, so its speaker is expected on each.
    add_old({{"o1", 0, 5, "system:S1", std::nullopt}});
    ASSERT_TRUE(replace({new_row("n1", 0, 2), new_row("n2", 2, 5)}));
    // Four sections, each closed by "--". The last three are empty: no overrides, no Deep rows and
    // no Deep runs are left. The row of m2 is still there.
    EXPECT_EQ(snapshot(),
              "n1|m1|text n1|0.0|2.0|system:S1\nn2|m1|text n2|2.0|5.0|system:S1\nother-1|m2|kept|0.0|5.0|mic\n"
              "--\n--\n--\n--\n");
}

TEST_F(ReplaceTest, OverrideOfAnotherMeetingsRowIsUnreliable) {
    // The override claims m1 but its row belongs to m2: it cannot be placed in m1's time.
    exec("INSERT INTO speaker_overrides (transcript_id, meeting_id, speaker) VALUES ('other-1', 'm1', 'mic');");
    const std::string before = snapshot();
    // The new row spans 0 to 5, the same seconds as other-1 in m2, so the refusal cannot come from
    // missing cover.
    auto done = replace({new_row("n1", 0, 5)});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), UNRELIABLE_CORRECTION_REFUSAL);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(ReplaceTest, UnreviewedCheckCountsHideOnlyEdits) {
    auto conn = manager_->pool().acquire();
    ASSERT_TRUE(conn);
    EXPECT_TRUE(ensure_unreviewed_transcript(**conn, "m1"));
    // No edited text is given and hidden is 1, yet this must block the meeting. The edit names a
    // transcript x that has no row, so the check has to go by the meeting id of the edit.
    ASSERT_TRUE((*conn)->execute_script(
        "INSERT INTO transcript_edits (transcript_id, meeting_id, edited_text, hidden) VALUES ('x', 'm1', NULL, "
        "1);"));
    auto refused = ensure_unreviewed_transcript(**conn, "m1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), TEXT_CORRECTIONS_REFUSAL);
    // The edit belongs to m1, so m2 stays free to be replaced.
    EXPECT_TRUE(ensure_unreviewed_transcript(**conn, "m2"));
}

}  // namespace
