/*
 * Keeps the user's speaker corrections in speaker_overrides, beside the label in
 * transcripts.speaker, so removing a correction brings that label back. Queries that want the
 * effective speaker left-join the corrections and take COALESCE(o.speaker, t.speaker); queries
 * that must leave corrected lines alone exclude them with NOT EXISTS. Methods taking a Pool stand
 * alone, while those taking a Connection run inside whatever transaction the caller has begun. For
 * a relabelling, relabelled_lines picks the lines and set_line_speaker writes them. Corrections
 * and names are tied to a meeting as well as to a line or key, so the statements filter on
 * meeting_id.
 */
#include "database/repositories/speaker_override.hpp"

#include "database/repositories/common.hpp"
#include "util/log.hpp"

namespace qv::database::repositories::speaker_override {
namespace {
constexpr const char* TARGET = "app_lib::database::repositories::speaker_override";

// Every row `sql` answers with `args` bound, each made by `read`.
template <class T, class Read, class... Args>
expected<std::vector<T>, DbError> rows_of(Connection& conn, std::string_view sql, Read read,
                                          const Args&... args) {
    // Arguments are bound in the order given, so they must follow the order of the placeholders in
    // the SQL.
    auto st = conn.prepare(sql);
    if (!st) return unexpected(std::move(st).error());
    st->bind_all(args...);
    std::vector<T> out;
    for (;;) {
        // A step has three outcomes: an error, which discards the rows read so far, false at the
        // end of the rows, or true with a row to read. No rows gives an empty vector, not an
        // error.
        auto more = st->step();
        if (!more) return unexpected(std::move(more).error());
        if (!*more) return out;
        // The row must be turned into owned values here, because the next step replaces its
        // contents.
        out.push_back(read(st->row()));
    }
}

// The type is checked first because SQLite reads a NULL as 0.0, which would look like a real time
// at the start of the recording.
std::optional<double> optional_real(const Row& row, int index) {
    if (row.type(index) == SQLITE_NULL) return std::nullopt;
    return row.real(index);
}

// Keeps a NULL speaker apart from an empty one, which a plain text read could not do.
std::optional<std::string> optional_text(const Row& row, int index) {
    if (row.type(index) == SQLITE_NULL) return std::nullopt;
    return row.text(index);
}

}  // namespace

// The INSERT takes its row from transcripts, so an id that is not a line of this meeting inserts
// nothing, and PASSAGES_GONE is the error handed over for that case. On a repeated assignment only
// speaker changes, so original_speaker keeps the label from the first one: a line labelled
// "system:0" given "a" and then "b" ends with speaker "b" and original_speaker "system:0".
expected<std::uint64_t, DbError> SpeakerOverridesRepository::assign(
    Pool& pool, const std::string& meeting_id, const std::vector<std::string>& transcript_ids,
    const std::string& speaker) {
    auto total = for_each_id_in_transaction(
        pool, transcript_ids,
        [&](Connection& conn, const std::string& id) {
            // The line id and the meeting id are each bound twice, first as values to store and
            // then as the filter on transcripts.
            return execute(conn,
                           "INSERT INTO speaker_overrides\n"
                           "         (transcript_id, meeting_id, speaker, original_speaker)\n"
                           "     SELECT ?, ?, ?, t.speaker\n"
                           "     FROM transcripts t\n"
                           "     WHERE t.id = ? AND t.meeting_id = ?\n"
                           "     ON CONFLICT(transcript_id) DO UPDATE SET\n"
                           "         speaker = excluded.speaker",
                           id, meeting_id, speaker, id, meeting_id);
        },
        DbError::invalid_data(PASSAGES_GONE));
    // Logs only a successful call that had ids to work on; an error passes through unchanged to
    // the caller.
    if (total && !transcript_ids.empty())
        log::info(TARGET, "Reassigned {} transcript(s) to '{}' in meeting {}", *total, speaker, meeting_id);
    return total;
}

// Deleting the row is enough to undo a correction, since assign never touches transcripts.speaker.
// Unlike assign, no error is supplied here for an id without a matching row.
expected<std::uint64_t, DbError> SpeakerOverridesRepository::revert(
    Pool& pool, const std::string& meeting_id, const std::vector<std::string>& transcript_ids) {
    return for_each_id_in_transaction(pool, transcript_ids, [&](Connection& conn, const std::string& id) {
        return execute(conn, "DELETE FROM speaker_overrides WHERE transcript_id = ? AND meeting_id = ?", id,
                       meeting_id);
    });
}

// The rows come in no promised order, as the query has no ORDER BY.
expected<std::vector<SpeakerOverride>, DbError> SpeakerOverridesRepository::list_overrides(
    Pool& pool, const std::string& meeting_id) {
    return query_all<SpeakerOverride>(pool,
                                      "SELECT transcript_id, meeting_id, speaker, original_speaker\n"
                                      "         FROM speaker_overrides WHERE meeting_id = ?",
                                      meeting_id);
}

expected<std::vector<SpeakerName>, DbError> SpeakerOverridesRepository::list_names(
    Pool& pool, const std::string& meeting_id) {
    return query_all<SpeakerName>(pool,
                                  "SELECT meeting_id, speaker, display_name\n"
                                  "         FROM speaker_names WHERE meeting_id = ?",
                                  meeting_id);
}

// Only the start time decides, with both bounds included: for 10 to 20, a line from 9.5 to 12 is
// left out and one from 20 to 25 is kept. A line without a start time fails both comparisons and
// is left out too.
expected<std::vector<SpeakerRangePreviewRow>, DbError> SpeakerOverridesRepository::preview_range(
    Pool& pool, const std::string& meeting_id, double start, double end) {
    return query_all<SpeakerRangePreviewRow>(pool,
                                             "SELECT t.id,\n"
                                             "       t.transcript,\n"
                                             "       t.audio_start_time,\n"
                                             "       t.audio_end_time,\n"
                                             "       COALESCE(o.speaker, t.speaker) AS speaker\n"
                                             "FROM transcripts t\n"
                                             "LEFT JOIN speaker_overrides o ON o.transcript_id = t.id\n"
                                             "WHERE t.meeting_id = ?\n"
                                             "  AND t.audio_start_time >= ?\n"
                                             "  AND t.audio_start_time <= ?\n"
                                             "ORDER BY t.audio_start_time",
                                             meeting_id, start, end);
}

// UNION, unlike UNION ALL, removes duplicates across the three sources, so a key used by a line
// and also named appears once. Lines without a speaker are filtered out because the reader takes
// plain text.
expected<std::vector<std::string>, DbError> SpeakerOverridesRepository::speaker_keys_of_meeting(
    Connection& conn, const std::string& meeting_id) {
    return rows_of<std::string>(
        conn,
        "SELECT speaker FROM transcripts WHERE meeting_id = ?1 AND speaker IS NOT NULL\n"
        "UNION SELECT speaker FROM speaker_names WHERE meeting_id = ?2\n"
        "UNION SELECT speaker FROM speaker_overrides WHERE meeting_id = ?3",
        [](const Row& row) { return row.text(0); }, meeting_id, meeting_id, meeting_id);
}

expected<std::map<std::string, std::string>, DbError> SpeakerOverridesRepository::speaker_names_by_key(
    Connection& conn, const std::string& meeting_id) {
    auto rows = rows_of<std::pair<std::string, std::string>>(
        conn, "SELECT speaker, display_name FROM speaker_names WHERE meeting_id = ?",
        [](const Row& row) { return std::pair(row.text(0), row.text(1)); }, meeting_id);
    if (!rows) return unexpected(std::move(rows).error());
    std::map<std::string, std::string> names;
    // Keys and names are moved out of the rows, which are not used again. Should a key occur
    // twice, the later row wins.
    for (auto& [key, name] : *rows) names[std::move(key)] = std::move(name);
    return names;
}

// The two halves cannot return the same line, since the first excludes corrected lines and the
// second starts from corrections; UNION ALL therefore needs no duplicate removal. The second half
// does not ask for a name, so a line corrected to an unnamed speaker is included.
expected<std::vector<TimedSpeakerLine>, DbError> SpeakerOverridesRepository::named_speaker_lines(
    Connection& conn, const std::string& meeting_id) {
    return rows_of<TimedSpeakerLine>(
        conn,
        "SELECT t.speaker, t.audio_start_time, t.audio_end_time FROM transcripts t\n"
        "WHERE t.meeting_id = ?1 AND t.audio_start_time IS NOT NULL AND t.audio_end_time IS NOT NULL\n"
        "  AND t.speaker IS NOT NULL\n"
        "  AND EXISTS (SELECT 1 FROM speaker_names n WHERE n.meeting_id = t.meeting_id AND n.speaker = "
        "t.speaker)\n"
        "  AND NOT EXISTS (SELECT 1 FROM speaker_overrides o WHERE o.transcript_id = t.id)\n"
        "UNION ALL\n"
        "SELECT o.speaker, t.audio_start_time, t.audio_end_time FROM speaker_overrides o\n"
        "JOIN transcripts t ON t.id = o.transcript_id AND t.meeting_id = o.meeting_id\n"
        "WHERE o.meeting_id = ?2 AND t.audio_start_time IS NOT NULL AND t.audio_end_time IS NOT NULL",
        [](const Row& row) {
            // The last field is false for both halves, so it does not tell them apart here;
            // timed_lines_with_speakers is the method that fills it.
            return TimedSpeakerLine{row.text(0), row.real(1), row.real(2), false};
        },
        meeting_id, meeting_id);
}

expected<std::vector<TimedSpeakerLine>, DbError> SpeakerOverridesRepository::timed_lines_with_speakers(
    Connection& conn, const std::string& meeting_id) {
    return rows_of<TimedSpeakerLine>(
        conn,
        "SELECT t.audio_start_time, t.audio_end_time, COALESCE(o.speaker, t.speaker), o.transcript_id FROM "
        "transcripts t LEFT JOIN speaker_overrides o ON o.transcript_id = t.id WHERE t.meeting_id = ? AND "
        "t.audio_start_time IS NOT NULL AND t.audio_end_time IS NOT NULL",
        [](const Row& row) {
            // Column 3 is o.transcript_id, selected only to show whether the left join found a
            // correction: it is NULL when there is none. The speaker may still be absent when
            // neither table has one.
            return TimedSpeakerLine{optional_text(row, 2), row.real(0), row.real(1),
                                    row.type(3) != SQLITE_NULL};
        },
        meeting_id);
}

// Lines with no speaker yet are included: NULL equals no name, and IS NOT 'mic' is true for NULL,
// where <> would give NULL and drop them. Untimed lines are kept as well, and SQLite sorts their
// NULL start first.
expected<std::vector<RelabelledLine>, DbError> SpeakerOverridesRepository::relabelled_lines(
    Connection& conn, const std::string& meeting_id) {
    return rows_of<RelabelledLine>(
        conn,
        "SELECT t.id, t.audio_start_time, t.audio_end_time FROM transcripts t\n"
        "WHERE t.meeting_id = ?1\n"
        "  AND NOT EXISTS (SELECT 1 FROM speaker_overrides o WHERE o.transcript_id = t.id)\n"
        "  AND NOT EXISTS (SELECT 1 FROM speaker_names n WHERE n.meeting_id = t.meeting_id AND n.speaker = "
        "t.speaker)\n"
        "  AND t.speaker IS NOT 'mic'\n"
        "ORDER BY t.audio_start_time",
        [](const Row& row) {
            return RelabelledLine{row.text(0), optional_real(row, 1), optional_real(row, 2)};
        },
        meeting_id);
}

// Overwrites the label in transcripts itself and does not look for a correction or a name;
// relabelled_lines is what keeps such lines out. A result of 0 means the meeting has no line with
// that id.
expected<std::uint64_t, DbError> SpeakerOverridesRepository::set_line_speaker(
    Connection& conn, const std::string& meeting_id, const std::string& transcript_id,
    const std::string& speaker) {
    return execute(conn, "UPDATE transcripts SET speaker = ? WHERE id = ? AND meeting_id = ?", speaker,
                   transcript_id, meeting_id);
}

// The LEFT JOIN keeps corrections whose line is missing or belongs to another meeting, which then
// show as a NULL t.id. The NULL times are tested separately because NOT over a NULL comparison is
// not true. A line from 12.0 to 12.0 counts as unreliable, one from 12.0 to 13.5 does not on its
// times alone.
expected<bool, DbError> SpeakerOverridesRepository::has_unreliable_correction(Connection& conn,
                                                                              const std::string& meeting_id) {
    auto found = query_scalar<std::int64_t>(
        conn,
        "SELECT EXISTS(SELECT 1 FROM speaker_overrides o LEFT JOIN transcripts t ON t.id = o.transcript_id "
        "AND t.meeting_id = o.meeting_id WHERE o.meeting_id = ? AND (t.id IS NULL OR t.audio_start_time IS "
        "NULL OR t.audio_end_time IS NULL OR NOT (t.audio_end_time > t.audio_start_time) OR trim(o.speaker, "
        "' ') = '' OR o.speaker LIKE '%:unknown'))",
        meeting_id);
    if (!found) return unexpected(std::move(found).error());
    // SELECT EXISTS yields one row holding 0 or 1, so the fallback only satisfies the optional.
    return found->value_or(0) != 0;
}

// The number of rows is dropped: a meeting without corrections is a success as well.
expected<void, DbError> SpeakerOverridesRepository::delete_corrections_of_meeting(
    Connection& conn, const std::string& meeting_id) {
    auto r = execute(conn, "DELETE FROM speaker_overrides WHERE meeting_id = ?", meeting_id);
    if (!r) return unexpected(std::move(r).error());
    return {};
}

// A plain INSERT without a conflict clause: transcript_id is unique, as the upsert in assign
// relies on, so a line that already has a correction makes this fail instead of replacing it.
// Whether the line belongs to the meeting is not checked in this statement.
expected<void, DbError> SpeakerOverridesRepository::insert_carried_correction(
    Connection& conn, const std::string& meeting_id, const std::string& transcript_id,
    const std::string& speaker) {
    auto r = execute(conn,
                     "INSERT INTO speaker_overrides (transcript_id, meeting_id, speaker, original_speaker) "
                     "VALUES (?, ?, ?, NULL)",
                     transcript_id, meeting_id, speaker);
    if (!r) return unexpected(std::move(r).error());
    return {};
}

}  // namespace qv::database::repositories::speaker_override
