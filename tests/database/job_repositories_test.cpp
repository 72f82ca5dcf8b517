// Summary jobs, deep-transcript runs and speaker reassignment: job identity, backups, and the
// all-or-nothing writes.
#include <gtest/gtest.h>

#include <chrono>

#include "database/repositories/deep_transcript.hpp"
#include "database/repositories/speaker_override.hpp"
#include "database/repositories/summary.hpp"
#include "repo_fixture.hpp"

namespace qv::database {
namespace {

using namespace repositories;
using deep_transcript::DeepTranscriptsRepository;
using speaker_override::SpeakerOverridesRepository;
using summary::SummaryProcessesRepository;
using namespace std::chrono_literals;

// The three lines follow each other without a gap and differ in speaker: one system, one mic, one
// NULL. The transcript_chunks row is the summary input that get_summary_data_for_meeting needs
// before it offers a job.
const char* SEED = R"(
    INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m1', 'Weekly', '2025-03-01 10:00:00', '2025-03-01 10:00:00');
    INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, speaker) VALUES
        ('l1', 'm1', 'one two three', '00:01', 10.0, 12.0, 'system:S1'),
        ('l2', 'm1', 'four five', '00:02', 12.0, 14.0, 'mic:S1'),
        ('l3', 'm1', 'six', '00:03', 14.0, 15.0, NULL);
    INSERT INTO transcript_chunks (meeting_id, transcript_text, model, model_name, created_at) VALUES ('m1', 't', 'p', 'n', 'x');
)";

struct Jobs : ::testing::Test {
    void SetUp() override { db.exec(SEED); }
    test::RepoDb db;
    // A job is known by its start instant, so tests name jobs by an offset in milliseconds. The
    // base is 2025-10-09T08:53:20Z, which makes t(2000) 08:53:22.
    Instant t(int ms) { return Instant(std::chrono::milliseconds(1'760'000'000'000LL + ms)); }
    // Reads the table without a filter, so comparing with a single row also proves that a reset
    // reuses the meeting's row instead of adding one.
    test::Rows row() {
        return db.query("SELECT status, result, error, result_backup FROM summary_processes");
    }
};

// A finishing call changes the row only if its start time is the one stored there. Otherwise it
// returns false, which is a normal result and not an error.
TEST_F(Jobs, OnlyTheNewestPendingJobFinishesTheRow) {
    const Json report_a = {{"title", "A"}};
    ASSERT_TRUE(SummaryProcessesRepository::create_or_reset_process(db.pool(), "m1", t(0)));
    EXPECT_EQ(row(), (test::Rows{{"PENDING", "NULL", "NULL", "NULL"}}));
    EXPECT_TRUE(
        *SummaryProcessesRepository::update_process_completed(db.pool(), "m1", t(0), report_a, 3, 1.5));
    EXPECT_EQ(row(), (test::Rows{{"completed", R"({"title":"A"})", "NULL", "NULL"}}));

    // Job B supersedes job C's start; C (older) finishes after B started: nothing changes.
    ASSERT_TRUE(SummaryProcessesRepository::create_or_reset_process(db.pool(), "m1", t(1000)));
    // This reset replaces the stored start time, so t(1000) no longer names the pending job and
    // all three finishing calls below must miss.
    ASSERT_TRUE(SummaryProcessesRepository::create_or_reset_process(db.pool(), "m1", t(2000)));
    EXPECT_FALSE(*SummaryProcessesRepository::update_process_completed(db.pool(), "m1", t(1000),
                                                                       {{"title", "C"}}, 1, 1));
    EXPECT_FALSE(*SummaryProcessesRepository::update_process_failed(db.pool(), "m1", "late", t(1000)));
    EXPECT_FALSE(*SummaryProcessesRepository::update_process_cancelled(db.pool(), "m1", t(1000)));
    // The same instant written with other fractional digits is another job.
    db.exec("UPDATE summary_processes SET start_time = '2025-10-09T08:53:22.000000+00:00'");
    // The row now spells t(2000) with six zero digits. The same moment is passed here and still
    // misses, so the match is on the stored text and not on the moment.
    EXPECT_FALSE(*SummaryProcessesRepository::update_process_cancelled(
        db.pool(), "m1", Instant(std::chrono::seconds(1'760'000'002))));
}

// Follows the backup through its life: a reset over a finished report copies the report to
// result_backup, and a failure or a cancellation puts it back and empties the backup.
TEST_F(Jobs, FailureAndCancellationRestoreTheBackup) {
    ASSERT_TRUE(SummaryProcessesRepository::create_or_reset_process(db.pool(), "m1", t(0)));
    EXPECT_TRUE(*SummaryProcessesRepository::update_process_failed(db.pool(), "m1", "boom", t(0)));
    EXPECT_EQ(row(), (test::Rows{{"failed", "NULL", "boom", "NULL"}}));  // a first job has no backup

    ASSERT_TRUE(SummaryProcessesRepository::create_or_reset_process(db.pool(), "m1", t(10)));
    ASSERT_TRUE(
        *SummaryProcessesRepository::update_process_completed(db.pool(), "m1", t(10), {{"v", 1}}, 1, 1));
    ASSERT_TRUE(SummaryProcessesRepository::create_or_reset_process(db.pool(), "m1", t(20)));
    // The old report stays in result while the new job is pending, so readers still find it; the
    // backup holds the same text.
    EXPECT_EQ(row(), (test::Rows{{"PENDING", R"({"v":1})", "NULL", R"({"v":1})"}}));
    EXPECT_TRUE(*SummaryProcessesRepository::update_process_cancelled(db.pool(), "m1", t(20)));
    EXPECT_EQ(row(), (test::Rows{{"cancelled", R"({"v":1})", summary::CANCELLED_ERROR, "NULL"}}));

    // Written as lower-case "pending" by another writer, the job still finishes it.
    ASSERT_TRUE(SummaryProcessesRepository::create_or_reset_process(db.pool(), "m1", t(30)));
    db.exec("UPDATE summary_processes SET status = 'pending'");
    // The status comparison has to ignore case, because a reset writes "PENDING" in capitals.
    EXPECT_TRUE(*SummaryProcessesRepository::update_process_failed(db.pool(), "m1", "x", t(30)));
}

// A failed regeneration restores the backup. A report saved while the job is pending must
// therefore not be undone by that restore, or {"v":"old"} would come back over the user's text.
TEST_F(Jobs, AReportSavedDuringARegenerationSurvivesItsFailure) {
    ASSERT_TRUE(SummaryProcessesRepository::create_or_reset_process(db.pool(), "m1", t(0)));
    ASSERT_TRUE(
        *SummaryProcessesRepository::update_process_completed(db.pool(), "m1", t(0), {{"v", "old"}}, 1, 1));
    ASSERT_TRUE(SummaryProcessesRepository::create_or_reset_process(db.pool(), "m1", t(10)));
    EXPECT_TRUE(*SummaryProcessesRepository::update_meeting_summary(db.pool(), "m1", {{"v", "saved"}}));
    EXPECT_TRUE(*SummaryProcessesRepository::update_process_failed(db.pool(), "m1", "boom", t(10)));
    EXPECT_EQ(db.scalar("SELECT result FROM summary_processes"), R"({"v":"saved"})");
    // Saving a report also moves the meeting's updated_at away from its seeded value.
    EXPECT_NE(db.scalar("SELECT updated_at FROM meetings"), "2025-03-01 10:00:00");
}

TEST_F(Jobs, SavingASummaryWithoutItsRowSavesNothing) {
    // Meeting m1 exists but has no summary row yet, and "missing" does not exist at all. Both give
    // false, and neither creates a row.
    EXPECT_FALSE(*SummaryProcessesRepository::update_meeting_summary(db.pool(), "m1", {{"v", 1}}));
    EXPECT_FALSE(*SummaryProcessesRepository::update_meeting_summary(db.pool(), "missing", {{"v", 1}}));
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM summary_processes"), "0");
    // The meeting's timestamp must not move when no report was stored, so the two writes stand or
    // fall together.
    EXPECT_EQ(db.scalar("SELECT updated_at FROM meetings"), "2025-03-01 10:00:00");
    // Without a summary input the job row is not offered.
    ASSERT_TRUE(SummaryProcessesRepository::create_or_reset_process(db.pool(), "m1", t(0)));
    auto data = SummaryProcessesRepository::get_summary_data_for_meeting(db.pool(), "m1");
    // The read can fail, or succeed with nothing to offer; the message tells the two apart.
    ASSERT_TRUE(data && *data) << (data ? "none" : data.error().to_string());
    EXPECT_EQ((*data)->status, "PENDING");
    // The start time survives the trip through its text form, which the later match on that text
    // depends on.
    EXPECT_EQ((*data)->start_time, t(0));
    db.exec("DELETE FROM transcript_chunks");
    // The job row is still there, but without its transcript_chunks row the read succeeds with an
    // empty optional.
    EXPECT_FALSE(SummaryProcessesRepository::get_summary_data_for_meeting(db.pool(), "m1")->has_value());
}

// The window's words are shared out by the word counts of the existing lines. Each cut aims at the
// running share and moves to a sentence end close by if there is one; the last line with words
// takes what remains.
TEST(DistributeWindowText, CutsNearProportionalTargetsAtSentenceEnds) {
    using deep_transcript::distribute_window_text;
    // The expected vector has one piece for each line, in the same order, even where a piece is
    // empty.
    struct Case {
        std::vector<std::string> lines;
        std::string window;
        std::vector<std::string> expected;
    };
    // In the first case the lines have 3, 3 and 4 words and the window has 10, so the cuts aim at
    // 3 and 6. The full stop after w3 sits on the first target; no sentence end is near the
    // second, so the cut falls on 6 itself. Lines without a single word between them get nothing,
    // whatever the window says. Non-breaking and em spaces separate words just as plain ones do,
    // and pieces are joined with single spaces.
    const std::vector<Case> cases = {
        {{"a b c", "d e f", "g h i j"},
         "w1 w2 w3. w4 w5 w6 w7 w8 w9 w10",
         {"w1 w2 w3.", "w4 w5 w6", "w7 w8 w9 w10"}},
        {{"a", "b"}, "w1 w2 w3 w4", {"w1 w2", "w3 w4"}},
        // Target 5: ends after w4 and after w6 are both 1 away; the smaller cut wins.
        {{"a b c d e", "f g h i j"}, "1 2 3 4. 5 6! 7 8 9 10", {"1 2 3 4.", "5 6! 7 8 9 10"}},
        // An end after w3 (2 away) loses to one after w6 (1 away).
        {{"a b c d e", "f g h i j"}, "1 2 3? 4 5 6\u2026 7 8 9 10", {"1 2 3? 4 5 6\u2026", "7 8 9 10"}},
        // An end only after w7 (target + 2) is not a candidate.
        {{"a b c d e", "f g h i j"}, "1 2 3 4 5 6 7. 8 9 10", {"1 2 3 4 5", "6 7. 8 9 10"}},
        {{"", " \t"}, "some words", {"", ""}},
        {{"a", "b"}, "  ", {"", ""}},
        {{"one word"}, "  lots\u00A0of \n space\u2003here ", {"lots of space here"}},
        {{"", "a b"}, "x y z", {"", "x y z"}},  // target = start with no sentence end: an empty piece
        {{"", "a b"}, "x. y z", {"x.", "y z"}},
    };
    for (const auto& c : cases) EXPECT_EQ(distribute_window_text(c.lines, c.window), c.expected) << c.window;
}

// A run belongs to a meeting and an engine. The same engine continues from the stored progress,
// while another engine starts from nothing.
TEST_F(Jobs, DeepRunsResumeWithTheirEngineAndStoreWindowsWhole) {
    EXPECT_EQ(DeepTranscriptsRepository::begin_run(db.pool(), "nope", "e", 1).error().kind,
              DbErrorKind::RowNotFound);
    ASSERT_TRUE(DeepTranscriptsRepository::begin_run(db.pool(), "m1", "whisper-large-v3", 60));
    ASSERT_TRUE(DeepTranscriptsRepository::store_window(
        db.pool(), "m1", "whisper-large-v3", {{"l1", "One two three."}, {"l2", "Four five."}}, 14));
    EXPECT_EQ(db.scalar("SELECT covered_seconds FROM deep_transcript_runs"), "14.0");
    // With true, only lines that have no deep text yet are loaded. The window covered l1 and l2,
    // so l3 is left.
    auto pending = DeepTranscriptsRepository::load_lines(db.pool(), "m1", true);
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ((*pending)[0].id, "l3");
    // The seeded speaker of l3 is NULL, and then the source is absent as well.
    EXPECT_FALSE((*pending)[0].speaker);
    EXPECT_FALSE((*pending)[0].source);

    // A line gone during the pass fails the whole window, progress included.
    db.exec("DELETE FROM transcripts WHERE id = 'l2'");
    // Line l1 still exists and could be written, but l2 is gone. Neither the new text for l1 nor
    // the progress of 20 may be kept, so the checks below find the old text and 14.0.
    auto r = DeepTranscriptsRepository::store_window(db.pool(), "m1", "whisper-large-v3",
                                                     {{"l1", "changed"}, {"l2", "gone"}}, 20);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              std::string("encountered unexpected or invalid data: ") + deep_transcript::TRANSCRIPT_CHANGED);
    EXPECT_EQ(db.scalar("SELECT deep_text FROM deep_transcripts WHERE transcript_id = 'l1'"),
              "One two three.");
    EXPECT_EQ(db.scalar("SELECT covered_seconds FROM deep_transcript_runs"), "14.0");

    // The user's edit wins over the deep text; the vanished line's row is left out.
    db.exec(
        "INSERT INTO transcript_edits (transcript_id, meeting_id, edited_text) VALUES ('l1', 'm1', 'mine')");
    // Line l3 has neither an edit nor a deep text, so it does not appear either.
    auto texts = DeepTranscriptsRepository::texts(db.pool(), "m1");
    ASSERT_TRUE(texts);
    EXPECT_EQ(*texts, (std::vector<std::pair<std::string, std::string>>{{"l1", "mine"}}));

    ASSERT_TRUE(DeepTranscriptsRepository::begin_run(db.pool(), "m1", "whisper-large-v3", 60));
    // Starting again with the same engine keeps the 14 seconds already covered.
    EXPECT_EQ(DeepTranscriptsRepository::run(db.pool(), "m1")->value().covered_seconds, 14.0);
    ASSERT_TRUE(DeepTranscriptsRepository::set_status(db.pool(), "m1", "failed", "oops"));
    // The engine differs, so the run goes back to 0.0 and "running", loses its error, and the
    // texts of the former engine are deleted. Otherwise one transcript would mix the output of two
    // engines.
    ASSERT_TRUE(DeepTranscriptsRepository::begin_run(db.pool(), "m1", "voxtral-small-remote", 60));
    auto run = DeepTranscriptsRepository::run(db.pool(), "m1");
    ASSERT_TRUE(run && *run);
    EXPECT_EQ((*run)->covered_seconds, 0.0);
    EXPECT_EQ((*run)->status, "running");
    EXPECT_FALSE((*run)->error);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM deep_transcripts"), "0");
    ASSERT_TRUE(DeepTranscriptsRepository::clear(db.pool(), "m1"));
    EXPECT_FALSE(DeepTranscriptsRepository::run(db.pool(), "m1")->has_value());
}

// Assigning writes override rows and leaves the transcripts alone. The returned count includes l1,
// although it already had the speaker it is given.
TEST_F(Jobs, SpeakerReassignmentIsAllOrNothing) {
    EXPECT_EQ(*SpeakerOverridesRepository::assign(db.pool(), "m1", {"l1", "l2", "l3"}, "system:S1"), 3u);
    // Reassigning a line replaces its override, and original_speaker must not take the new value.
    // For l3 the original is NULL, since the line never had a speaker.
    EXPECT_EQ(*SpeakerOverridesRepository::assign(db.pool(), "m1", {"l1"}, "system:S3"), 1u);
    EXPECT_EQ(
        db.query("SELECT transcript_id, speaker, original_speaker FROM speaker_overrides ORDER BY 1"),
        (test::Rows{
            {"l1", "system:S3", "system:S1"}, {"l2", "system:S1", "mic:S1"}, {"l3", "system:S1", "NULL"}}));

    db.exec("DELETE FROM transcripts WHERE id = 'l3'");
    // One missing line refuses the whole call, so l1 and l2 keep the speakers they had.
    auto r = SpeakerOverridesRepository::assign(db.pool(), "m1", {"l1", "l2", "l3"}, "mic:S2");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              std::string("encountered unexpected or invalid data: ") + speaker_override::PASSAGES_GONE);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM speaker_overrides WHERE speaker = 'mic:S2'"), "0");

    // A range of zero length at 10.0 still touches l1, which starts there, but not l2, which
    // starts at 12.0. The preview shows the overriding speaker, not the one in the transcript.
    auto preview = SpeakerOverridesRepository::preview_range(db.pool(), "m1", 10.0, 10.0);
    ASSERT_TRUE(preview);
    ASSERT_EQ(preview->size(), 1u);
    EXPECT_EQ((*preview)[0].speaker.value_or(""), "system:S3");

    // Unlike assign, revert skips an id it does not know and counts only the overrides it removed,
    // so a repeat gives 0.
    EXPECT_EQ(*SpeakerOverridesRepository::revert(db.pool(), "m1", {"l1", "nope"}), 1u);
    EXPECT_EQ(*SpeakerOverridesRepository::revert(db.pool(), "m1", {"l1"}), 0u);
    // What remains is l2 and l3: deleting the transcript line l3 did not take its override with
    // it.
    EXPECT_EQ(SpeakerOverridesRepository::list_overrides(db.pool(), "m1")->size(), 2u);
}

}  // namespace
}  // namespace qv::database
