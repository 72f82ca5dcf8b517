// Row models: reading by column name with the value kinds' NULL and type rules, both time forms, and
// the JSON forms the UI receives.
#include "database/models.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "database/repositories/deep_transcript_rows.hpp"
#include "database/repositories/speaker_override_rows.hpp"
#include "db_helpers.hpp"

namespace qv::database {
namespace {

using namespace std::chrono;

// Tests feed literal SELECT rows through map, which prepares the statement, steps it once and
// hands the row to read_row, and then check the struct or the DbError that comes back. The
// database is in memory and has no tables: the column aliases in the SQL carry the names that the
// readers look up. The time tests also go the other way, binding the text from instant_text and
// reading it back. The JSON tests need no connection and compare the dumped text of hand-built
// rows.
class Rows : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so the tests can use conn without
    // checking it.
    void SetUp() override {
        ConnectOptions o;
        o.create = true;
        auto c = Connection::open(":memory:", o);
        ASSERT_TRUE(c);
        conn = std::move(*c);
    }
    // Maps the first row of `sql` through read_row<T>.
    template <class T>
    expected<T, DbError> map(const std::string& sql) {
        // A mistake in the SQL comes back as an ordinary DbError, just like a row that cannot be
        // read. A test that expects an error should therefore look at its kind or text as well.
        auto st = conn->prepare(sql);
        if (!st) return unexpected(st.error());
        auto stepped = st->step();
        EXPECT_TRUE(stepped && *stepped) << sql;
        // The result outlives st, which is destroyed on return, so T has to own its text rather
        // than point into the statement.
        return read_row<T>(st->row());
    }
    std::unique_ptr<Connection> conn;
};

// Builds the instant from UTC calendar fields; at(2025, 3, 1, 10, 0, 0) is 1740823200 seconds
// after the Unix epoch, the number used in the table of stored forms below.
Instant at(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
    return Instant(sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms));
}

TEST_F(Rows, NullRulesOfTheValueKinds) {
    auto ts = map<models::TranscriptSetting>(
        "SELECT '1' AS id, 'parakeet' AS provider, 'm' AS model, NULL AS whisperApiKey, NULL AS "
        "deepgramApiKey, "
        "NULL AS elevenLabsApiKey, NULL AS groqApiKey, NULL AS openaiApiKey");
    ASSERT_TRUE(ts) << ts.error().to_string();
    // One set key makes the whole condition true, so this passes when the five NULL columns all
    // read as empty, but a failure does not tell which key was set.
    EXPECT_FALSE(ts->whisperApiKey || ts->deepgramApiKey || ts->elevenLabsApiKey || ts->groqApiKey ||
                 ts->openaiApiKey);

    auto line = map<repositories::deep_transcript::LiveLine>(
        "SELECT 'l1' AS id, 1.5 AS audio_start_time, 2.5 AS audio_end_time, 'hi' AS transcript, NULL AS "
        "speaker, "
        "NULL AS source");
    ASSERT_TRUE(line);
    EXPECT_FALSE(line->speaker.has_value());
    EXPECT_FALSE(line->source.has_value());
    auto copy = *line;
    EXPECT_EQ(copy.id, "l1");
    EXPECT_FALSE(copy.speaker.has_value());

    auto sp = map<models::SummaryProcess>(
        "SELECT 'm' AS meeting_id, 'PENDING' AS status, '2025-03-01 10:00:00' AS created_at, "
        "'2025-03-01 10:00:00' AS updated_at, NULL AS error, NULL AS result, NULL AS start_time, NULL AS "
        "end_time, "
        "NULL AS chunk_count, NULL AS processing_time, NULL AS metadata, NULL AS result_backup, "
        "NULL AS result_backup_timestamp");
    ASSERT_TRUE(sp) << sp.error().to_string();
    // NULL in these two columns reads as zero, so the struct does not tell a missing count from a
    // stored 0. The NULL start_time stays an empty optional instead.
    EXPECT_EQ(sp->chunk_count, 0);
    EXPECT_EQ(sp->processing_time, 0.0);
    EXPECT_FALSE(sp->start_time.has_value());
}

TEST_F(Rows, TranscriptForgivesOnlyItsFourOptionalColumns) {
    // The base row has neither duration nor the four translation and speaker columns; the cases
    // append what they need, so one column at a time decides the outcome.
    const std::string base =
        "SELECT 't' AS id, 'm' AS meeting_id, 'text' AS transcript, '00:01' AS timestamp, NULL AS summary, "
        "NULL AS action_items, NULL AS key_points, 1.0 AS audio_start_time, 2.0 AS audio_end_time";
    auto t = map<models::Transcript>(base + ", 1.0 AS duration");
    ASSERT_TRUE(t) << t.error().to_string();
    // These four columns are absent from the SELECT altogether, not NULL, and the row still reads
    // with empty optionals.
    EXPECT_FALSE(t->speaker || t->translated_text || t->translation_lang || t->translation_number_warning);

    auto missing = map<models::Transcript>(base);
    ASSERT_FALSE(missing);
    // A required column that is absent has its own error kind, distinct from the ColumnDecode
    // given below for a column that is present with the wrong type.
    EXPECT_EQ(missing.error().kind, DbErrorKind::ColumnNotFound);
    EXPECT_EQ(missing.error().to_string(), "no column found for name: duration");

    auto zero = map<models::Transcript>(base + ", 1.0 AS duration, 0 AS translation_number_warning");
    ASSERT_TRUE(zero);
    // The flag has three states: a stored 0 is an engaged false, while NULL or an absent column is
    // empty. Comparing with an engaged optional keeps the first apart from the other two.
    EXPECT_EQ(zero->translation_number_warning, std::optional<bool>(false));
    auto null = map<models::Transcript>(base + ", 1.0 AS duration, NULL AS translation_number_warning");
    ASSERT_TRUE(null);
    EXPECT_FALSE(null->translation_number_warning.has_value());

    // A present column of the wrong storage class is still an error, and names the column.
    auto wrong = map<models::Transcript>(base + ", 1.0 AS duration, 42 AS speaker");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, DbErrorKind::ColumnDecode);
    EXPECT_NE(wrong.error().to_string().find("\"speaker\""), std::string::npos);
    // Whole numbers in a REAL column are stored as REAL, but an INTEGER expression is not a real.
    EXPECT_FALSE(
        map<models::Transcript>("SELECT 't' AS id, 'm' AS meeting_id, 'x' AS transcript, '0' AS timestamp, "
                                "NULL AS summary, NULL AS action_items, NULL AS key_points, "
                                "1 AS audio_start_time, NULL AS audio_end_time, NULL AS duration"));
}

TEST_F(Rows, InstantsReadFromEveryStoredForm) {
    // The first member is pasted into the SELECT as an SQL expression, so text values carry their
    // own quotes. Text without an offset counts as UTC, and an offset is taken off: 10:00+02:00
    // becomes 08:00. A bare integer is read as Unix seconds and a real number as a Julian day.
    const std::pair<const char*, Instant> cases[] = {
        {"'2025-03-01 10:00:00'", at(2025, 3, 1, 10, 0, 0)},
        {"'2025-03-01T10:00:00+02:00'", at(2025, 3, 1, 8, 0, 0)},
        {"'2025-01-31T09:15:00.123456+00:00'", Instant(at(2025, 1, 31, 9, 15, 0) + microseconds(123456))},
        {"'2025-03-01T10:00:00Z'", at(2025, 3, 1, 10, 0, 0)},
        {"'2025-03-01 10:00:00.5'", at(2025, 3, 1, 10, 0, 0, 500)},
        {"'2025-03-01 10:00'", at(2025, 3, 1, 10, 0, 0)},
        {"'2025-03-01T10:00'", at(2025, 3, 1, 10, 0, 0)},
        {"'2025-03-01T10:00:00'", at(2025, 3, 1, 10, 0, 0)},
        {"'2025-03-01 10:00:00Z'", at(2025, 3, 1, 10, 0, 0)},
        {"'2025-03-01 10:00+02:00'", at(2025, 3, 1, 8, 0, 0)},
        {"1740823200", at(2025, 3, 1, 10, 0, 0)},
        {"julianday('2025-03-01 10:00:00')", at(2025, 3, 1, 10, 0, 0)},
    };
    for (const auto& [sql, want] : cases) {
        auto m =
            map<models::MeetingModel>(std::string("SELECT 'm' AS id, 't' AS title, ") + sql +
                                      " AS created_at, datetime('now') AS updated_at, NULL AS folder_path");
        ASSERT_TRUE(m) << sql << ": " << m.error().to_string();
        // A Julian day near 2460736 held in a double has steps of about 40 microseconds, so exact
        // equality could fail. The cast drops fractions of a millisecond, which means a difference
        // just under 2 ms still passes.
        EXPECT_LE(std::abs(duration_cast<milliseconds>(m->created_at - want).count()), 1) << sql;
    }
    // Both dates are unreadable here, and the error has to be the one for created_at.
    auto bad = map<models::MeetingModel>(
        "SELECT 'm' AS id, 't' AS title, 'yesterday' AS created_at, 'x' AS updated_at, NULL AS folder_path");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().to_string().find("invalid datetime: yesterday"), std::string::npos);
    EXPECT_NE(bad.error().to_string().find("\"created_at\""), std::string::npos);
}

TEST_F(Rows, BoundInstantsUseTheDatabaseForm) {
    EXPECT_EQ(instant_text(at(2026, 12, 15, 12, 0, 0)), "2026-12-15T12:00:00+00:00");
    // The fraction is left out when it is zero and appears as three digits for 250 ms.
    EXPECT_EQ(instant_text(at(2026, 12, 15, 12, 0, 0, 250)), "2026-12-15T12:00:00.250+00:00");
    // What the program binds reads back as the same instant.
    const Instant t = at(2026, 12, 15, 12, 0, 0) + microseconds(123457);
    auto st = conn->prepare(
        "SELECT 'm' AS id, 't' AS title, $1 AS created_at, $1 AS updated_at, NULL AS folder_path");
    ASSERT_TRUE(st);
    // Both uses of $1 are the same SQLite parameter, so this single bind fills created_at and
    // updated_at.
    st->bind(1, instant_text(t));
    ASSERT_TRUE(*st->step());
    auto m = read_row<models::MeetingModel>(st->row());
    ASSERT_TRUE(m);
    // Equality is exact here, unlike the tolerance above: 123457 microseconds would lose its last
    // three digits if the text kept milliseconds only.
    EXPECT_EQ(m->created_at, t);
}

TEST(RowJson, KeysInOrderWithNulls) {
    // The NAN has to come out as null, because JSON has no way to write it. Comparing the whole
    // dumped text also fixes the key order, which a comparison of parsed objects could miss.
    repositories::deep_transcript::DeepTranscriptRun run{"m1", "whisper-large-v3", "running", 12.5,
                                                         NAN,  std::nullopt};
    EXPECT_EQ(repositories::deep_transcript::to_json(run).dump(),
              R"({"meeting_id":"m1","engine":"whisper-large-v3","status":"running","covered_seconds":12.5,)"
              R"("total_seconds":null,"error":null})");
    // Empty optionals must appear as keys with null; leaving the keys out would fail this
    // comparison.
    repositories::speaker_override::SpeakerRangePreviewRow row{"t1", "hello", std::nullopt, std::nullopt,
                                                               "system:S2"};
    EXPECT_EQ(
        repositories::speaker_override::to_json(row).dump(),
        R"({"id":"t1","transcript":"hello","audio_start_time":null,"audio_end_time":null,"speaker":"system:S2"})");
    repositories::speaker_override::SpeakerOverride o{"t1", "m1", "system:S2", std::nullopt};
    EXPECT_EQ(repositories::speaker_override::to_json(o).dump(),
              R"({"transcript_id":"t1","meeting_id":"m1","speaker":"system:S2","original_speaker":null})");
    repositories::speaker_override::SpeakerName n{"m1", "system:S2", "Anna"};
    EXPECT_EQ(repositories::speaker_override::to_json(n).dump(),
              R"({"meeting_id":"m1","speaker":"system:S2","display_name":"Anna"})");
}

}  // namespace
}  // namespace qv::database
