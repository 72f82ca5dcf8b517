/*
 * Tracks one summary job per meeting in summary_processes and stores the free-text context of a
 * meeting's summary. create_or_reset_process makes the row pending and backs up the present
 * report; the job then ends as completed, failed or cancelled. Those endings match on meeting,
 * start time and pending status together, so a job that was replaced or already ended changes
 * nothing and gets false. Completion drops the backup, while failure and cancellation put it back.
 * A job must therefore keep the exact start time it was created with and pass it again when it
 * ends.
 */
#include "database/repositories/summary.hpp"

#include "database/repositories/common.hpp"
#include "util/log.hpp"

namespace qv::database::repositories::summary {
namespace {

constexpr const char* TARGET = "app_lib::database::repositories::summary";

// Turns an exception from the serializer into an error value, so callers can stop before they
// write anything.
expected<std::string, std::string> to_text(const Json& value) {
    try {
        return json::dump(value);
    } catch (const std::exception& e) {
        return unexpected(std::string(e.what()));
    }
}

// Ends the rows matching `where` as failed (error, updated_at and end_time bound first), putting
// back the report each backed up.
std::string fail_sql(std::string_view where) {
    // SQLite evaluates the right-hand sides against the old row, so result receives the backup
    // although the same statement clears it. Without a backup, COALESCE leaves result as it is.
    // The condition is pasted into the SQL, so it must be fixed text with placeholders, whose
    // values are bound after the three of the SET part.
    return "UPDATE summary_processes\n"
           "            SET\n"
           "                status = 'failed',\n"
           "                error = ?,\n"
           "                updated_at = ?,\n"
           "                end_time = ?,\n"
           "                result = COALESCE(result_backup, result),\n"
           "                result_backup = NULL,\n"
           "                result_backup_timestamp = NULL\n"
           "            WHERE " +
           std::string(where);
}

}  // namespace

// A first job inserts a row without a result. A later one reuses the row: result is copied to the
// backup but also left in place, so the old report stays readable during the run, and created_at
// is kept. Resetting again during a run backs up the report still held in result.
expected<void, DbError> SummaryProcessesRepository::create_or_reset_process(Pool& pool,
                                                                            const std::string& meeting_id,
                                                                            Instant start_time) {
    // The start time is stored as text and later compared as text, so this method and the ending
    // methods must all format it with instant_text.
    const std::string start = instant_text(start_time);
    auto r = execute(
        pool,
        "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, start_time, result, "
        "error)\n"
        "            VALUES (?, 'PENDING', ?, ?, ?, NULL, NULL)\n"
        "            ON CONFLICT(meeting_id) DO UPDATE SET\n"
        "                status = 'PENDING',\n"
        "                updated_at = excluded.updated_at,\n"
        "                start_time = excluded.start_time,\n"
        "                result_backup = result,\n"
        "                result_backup_timestamp = excluded.updated_at,\n"
        "                result = result,\n"
        "                error = NULL",
        meeting_id, start, start, start);
    if (!r) return unexpected(r.error());
    log::info(TARGET, "Backed up existing summary before regeneration for meeting_id: {}", meeting_id);
    return {};
}

// Returns true only if this very job was still pending. If a job started at 10:00:00 is reset at
// 10:00:05, the first one's result matches no row, is discarded and gives false, leaving the
// second job pending.
expected<bool, DbError> SummaryProcessesRepository::update_process_completed(
    Pool& pool, const std::string& meeting_id, Instant start_time, const Json& result,
    std::int64_t chunk_count, double processing_time) {
    // Serializing comes first, so a result that cannot be written as text leaves the row pending
    // with its backup intact.
    auto text = to_text(result);
    if (!text) return unexpected(DbError::invalid_data("Failed to serialize result: " + text.error()));
    const std::string now = now_text();
    auto r = execute(
        pool,
        "UPDATE summary_processes\n"
        "            SET status = 'completed', result = ?, updated_at = ?, end_time = ?, chunk_count = ?, "
        "processing_time = ?, error = NULL, result_backup = NULL, result_backup_timestamp = NULL\n"
        "            WHERE meeting_id = ? AND start_time = ? AND LOWER(status) = 'pending'",
        *text, now, now, chunk_count, processing_time, meeting_id, instant_text(start_time));
    if (!r) return unexpected(r.error());
    return *r == 1;
}

// A job that is no longer the pending one gives false and its error text is not stored. Otherwise
// the report from before the run returns, or result is left as it was if there was no backup.
expected<bool, DbError> SummaryProcessesRepository::update_process_failed(Pool& pool,
                                                                          const std::string& meeting_id,
                                                                          const std::string& error,
                                                                          Instant start_time) {
    const std::string now = now_text();
    // The error and the two times fill the SET part of fail_sql; the meeting and start time fill
    // the condition passed here.
    auto r = execute(pool, fail_sql("meeting_id = ? AND start_time = ? AND LOWER(status) = 'pending'"), error,
                     now, now, meeting_id, instant_text(start_time));
    if (!r) return unexpected(r.error());
    return *r == 1;
}

// Restores the report as a failure does, but with its own status and a fixed error text. Whichever
// ending comes first takes the row out of pending, so a completion arriving after a cancellation
// cannot overwrite the restored report.
expected<bool, DbError> SummaryProcessesRepository::update_process_cancelled(Pool& pool,
                                                                             const std::string& meeting_id,
                                                                             Instant start_time) {
    const std::string now = now_text();
    auto r = execute(pool,
                     "UPDATE summary_processes\n"
                     "            SET\n"
                     "                status = 'cancelled',\n"
                     "                updated_at = ?,\n"
                     "                end_time = ?,\n"
                     "                error = 'Generation was cancelled by user',\n"
                     "                result = COALESCE(result_backup, result),\n"
                     "                result_backup = NULL,\n"
                     "                result_backup_timestamp = NULL\n"
                     "            WHERE meeting_id = ? AND start_time = ? AND LOWER(status) = 'pending'",
                     now, now, meeting_id, instant_text(start_time));
    if (!r) return unexpected(r.error());
    return *r == 1;
}

// Saves a report edited by the user, without changing the job's status. Suppose a running job has
// backed up "A" and the user saves "B": the backup is cleared, so a failure evaluates
// COALESCE(NULL, "B") and keeps "B" instead of bringing back "A". If the job completes, its own
// result still replaces "B". False means that the meeting or its summary row does not exist.
expected<bool, DbError> SummaryProcessesRepository::update_meeting_summary(Pool& pool,
                                                                           const std::string& meeting_id,
                                                                           const Json& summary) {
    auto tx = PooledTransaction::begin(pool);
    if (!tx) return unexpected(tx.error());
    auto exists = meeting_exists(tx->conn(), meeting_id);
    if (!exists) return unexpected(exists.error());
    if (!*exists) {
        log::info(TARGET, "Attempted to save summary for a non-existent meeting_id: {}", meeting_id);
        return false;  // rolled back when the transaction goes
    }
    auto text = to_text(summary);
    if (!text) {
        log::error(TARGET, "Can't convert the json to string for saving to Database");
        return unexpected(DbError::invalid_data("Failed to serialize summary: " + text.error()));
    }
    // One timestamp serves both updates, so the summary and its meeting show the same time of
    // change.
    const std::string now = now_text();
    // While a job runs, the saved report also takes the place of its backup, so that a failure or
    // cancellation of that job keeps the report the user saved.
    auto saved =
        execute(tx->conn(),
                "UPDATE summary_processes SET result = ?1, updated_at = ?2,\n"
                "    result_backup = CASE WHEN LOWER(status) = 'pending' THEN NULL ELSE result_backup END,\n"
                "    result_backup_timestamp = CASE WHEN LOWER(status) = 'pending' THEN NULL\n"
                "                                   ELSE result_backup_timestamp END\n"
                "WHERE meeting_id = ?3",
                *text, now, meeting_id);
    if (!saved) return unexpected(saved.error());
    if (*saved == 0) {
        log::warn(TARGET, "No summary to update for meeting_id: {}; nothing was saved", meeting_id);
        return false;
    }
    // The meeting's time changes in the same transaction as the report, so neither is stored
    // without the other.
    if (auto r = execute(tx->conn(), "UPDATE meetings SET updated_at = ? WHERE id = ?", now, meeting_id); !r)
        return unexpected(r.error());
    // Nothing is kept until this succeeds; each earlier return leaves the transaction to roll
    // back.
    if (auto c = tx->commit(); !c) return unexpected(c.error());
    log::info(TARGET, "Successfully updated summary and timestamp for meeting_id: {}", meeting_id);
    return true;
}

// There is no filter on meeting or start time, so this ends all pending rows, including one whose
// job is still running; that job's later completion would then match no row. Call it only while no
// job is active. Returns how many rows were ended, 0 being normal.
expected<std::uint64_t, DbError> SummaryProcessesRepository::fail_interrupted_processes(Pool& pool) {
    const std::string now = now_text();
    auto r = execute(pool, fail_sql("LOWER(status) = 'pending'"), std::string(INTERRUPTED_ERROR), now, now);
    if (!r) return unexpected(r.error());
    if (*r > 0) log::warn(TARGET, "Marked {} interrupted summary job(s) as failed", *r);
    return *r;
}

// At most one row can match, since meeting_id is the unique key that the upsert relies on.
expected<std::optional<models::SummaryProcess>, DbError> SummaryProcessesRepository::get_process(
    Pool& pool, const std::string& meeting_id) {
    return query_optional<models::SummaryProcess>(
        pool, "SELECT * FROM summary_processes WHERE meeting_id = ?", meeting_id);
}

// The inner join makes this stricter than get_process: a meeting with a summary row but no
// transcript_chunks row gives none. Only the columns of summary_processes are selected.
expected<std::optional<models::SummaryProcess>, DbError>
SummaryProcessesRepository::get_summary_data_for_meeting(Pool& pool, const std::string& meeting_id) {
    return query_optional<models::SummaryProcess>(
        pool,
        "SELECT p.* FROM summary_processes p JOIN transcript_chunks t ON p.meeting_id = t.meeting_id WHERE "
        "p.meeting_id = ?",
        meeting_id);
}

// Gives three answers: none when the meeting does not exist, empty text when it has no context,
// and otherwise the context. The LEFT JOIN makes this possible, as it still returns a row with a
// NULL context for a meeting that has none stored.
expected<std::optional<std::string>, DbError> MeetingSummaryContextRepository::get_context(
    Pool& pool, const std::string& meeting_id) {
    auto conn = pool.acquire();
    if (!conn) return unexpected(conn.error());
    auto st = conn->get().prepare(
        "SELECT c.context AS context FROM meetings m\n"
        "    LEFT JOIN meeting_summary_context c ON c.meeting_id = m.id\n"
        "    WHERE m.id = ? LIMIT 1");
    if (!st) return unexpected(st.error());
    st->bind(1, meeting_id);
    auto r = st->step();
    if (!r) return unexpected(r.error());
    // No row at all means that the meeting itself is absent.
    if (!*r) return std::optional<std::string>{};
    auto context = read_optional_text(st->row(), "context");
    if (!context) return unexpected(context.error());
    // The NULL becomes an empty string inside a filled optional, so it is not mistaken for a
    // missing meeting.
    return std::optional<std::string>(context->value_or(std::string()));
}

// Selecting the id from meetings means that an unknown meeting inserts nothing and gives false,
// without a separate lookup. An empty context is stored like any other text and reads back the
// same as one never saved.
expected<bool, DbError> MeetingSummaryContextRepository::save_context(Pool& pool,
                                                                      const std::string& meeting_id,
                                                                      const std::string& context) {
    // "WHERE true" keeps SQLite from reading ON CONFLICT as a join constraint of the SELECT.
    auto r = execute(pool,
                     "INSERT INTO meeting_summary_context (meeting_id, context)\n"
                     "    SELECT id, ? FROM meetings WHERE id = ? AND true\n"
                     "    ON CONFLICT(meeting_id) DO UPDATE SET context = excluded.context,\n"
                     "        updated_at = CURRENT_TIMESTAMP",
                     context, meeting_id);
    if (!r) return unexpected(r.error());
    // Both a new row and an updated one count as one change, so either gives true.
    return *r == 1;
}

}  // namespace qv::database::repositories::summary
