/*
 * Keeps user changes to transcript lines in a separate table, one row per changed line, and leaves
 * the transcripts table untouched. A row holds a corrected text and a hidden flag that are set
 * independently: each upsert updates only its own column on an existing row. The line's wording is
 * copied into original_text when the row is first inserted. Reverting deletes the row.
 */
#include "database/repositories/transcript_edit.hpp"

#include "database/repositories/common.hpp"
#include "util/log.hpp"

namespace qv::database::repositories::transcript_edit {
namespace {
constexpr const char* TARGET = "app_lib::database::repositories::transcript_edit";
}

expected<bool, DbError> TranscriptEditsRepository::meeting_has_text_corrections(
    Connection& conn, const std::string& meeting_id) {
    auto found = query_scalar<std::int64_t>(
        conn, "SELECT EXISTS(SELECT 1 FROM transcript_edits WHERE meeting_id = ?)", meeting_id);
    if (!found) return unexpected(std::move(found).error());
    // EXISTS yields a single 0 or 1, so the fallback to 0 only covers a query that returns no
    // value.
    return found->value_or(0) != 0;
}

// Hidden lines are included, and with no ORDER BY the order of the rows is not fixed.
expected<std::vector<TranscriptEdit>, DbError> TranscriptEditsRepository::list(
    Pool& pool, const std::string& meeting_id) {
    return query_all<TranscriptEdit>(pool,
                                     "SELECT transcript_id, meeting_id, edited_text, hidden, original_text "
                                     "FROM transcript_edits WHERE meeting_id = ?",
                                     meeting_id);
}

expected<void, DbError> TranscriptEditsRepository::set_text(Pool& pool, const std::string& meeting_id,
                                                            const std::string& transcript_id,
                                                            const std::string& text) {
    const std::string trimmed(trim_unicode(text));
    auto conn = pool.acquire();
    if (!conn) return unexpected(conn.error());
    // Selecting from transcripts means an id that is not a line of this meeting inserts nothing,
    // and the call still succeeds. On a conflict hidden and original_text stay, so a second
    // correction keeps the first copy of the wording. SQLite also needs the WHERE clause here to
    // avoid reading ON CONFLICT as a join condition.
    auto r = execute(
        conn->get(),
        "INSERT INTO transcript_edits (transcript_id, meeting_id, edited_text, hidden, original_text) "
        "SELECT ?1, ?2, ?3, 0, t.transcript FROM transcripts t WHERE t.id = ?1 AND t.meeting_id = ?2 "
        "ON CONFLICT(transcript_id) DO UPDATE SET edited_text = excluded.edited_text",
        transcript_id, meeting_id, trimmed);
    if (!r) return unexpected(r.error());
    return {};
}

expected<std::uint64_t, DbError> TranscriptEditsRepository::set_hidden(
    Pool& pool, const std::string& meeting_id, const std::vector<std::string>& transcript_ids, bool hidden) {
    auto total =
        for_each_id_in_transaction(pool, transcript_ids, [&](Connection& conn, const std::string& id) {
            // Restoring sets hidden to 0 and keeps the row, so a correction made earlier survives.
            // A line with no row yet gets one with a NULL edited_text, meaning its own wording
            // still applies.
            return execute(conn,
                           "INSERT INTO transcript_edits (transcript_id, meeting_id, edited_text, hidden, "
                           "original_text) "
                           "SELECT ?1, ?2, NULL, ?3, t.transcript FROM transcripts t "
                           "WHERE t.id = ?1 AND t.meeting_id = ?2 "
                           "ON CONFLICT(transcript_id) DO UPDATE SET hidden = excluded.hidden",
                           id, meeting_id, hidden ? 1 : 0);
        });
    // Nothing is logged for a failed call or an empty list.
    if (total && !transcript_ids.empty())
        log::info(TARGET, "{} {} transcript line(s) in meeting {}", hidden ? "Hid" : "Restored", *total,
                  meeting_id);
    return total;
}

// Removes the correction and the hidden flag together. The stored original_text goes too, so a
// later edit copies the line's wording afresh. An id belonging to another meeting deletes nothing.
expected<std::uint64_t, DbError> TranscriptEditsRepository::revert(
    Pool& pool, const std::string& meeting_id, const std::vector<std::string>& transcript_ids) {
    return for_each_id_in_transaction(pool, transcript_ids, [&](Connection& conn, const std::string& id) {
        return execute(conn, "DELETE FROM transcript_edits WHERE transcript_id = ? AND meeting_id = ?", id,
                       meeting_id);
    });
}

}  // namespace qv::database::repositories::transcript_edit
