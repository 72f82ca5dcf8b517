/*
 * Keeps the publication queue, the ledger of revisions already used and the reads that supply a
 * publication's content. next_revision counts on from the highest number in queue and ledger
 * together, and remove_local_copy copies a row's revision into the ledger before deleting it, so a
 * deletion does not free its number for reuse. Functions that take a Connection join whatever
 * transaction the caller has open on it; those that take a Pool borrow a connection for themselves
 * and do not see the caller's uncommitted changes.
 */
#include "database/repositories/crm_publication.hpp"

#include "database/repositories/common.hpp"

namespace qv::database::repositories::crm_publication {
namespace {

// For queries that must answer one integer: no row is an error here, and so is NULL or any other
// type, with no conversion tried.
expected<std::int64_t, DbError> single_integer(Statement& st) {
    auto r = fetch_optional<std::int64_t>(st, [](const Row& row) -> expected<std::int64_t, DbError> {
        if (row.type(0) != SQLITE_INTEGER) return unexpected(DbError::column_decode("0", "not an integer"));
        return row.int64(0);
    });
    if (!r) return unexpected(r.error());
    if (!*r) return unexpected(DbError::row_not_found());
    return **r;
}

}  // namespace

// The first stored candidate wins. The insert is ignored when the fixed 'installation' row already
// exists, and the read that follows returns what is stored: after a call with "A", a call with "B"
// still answers "A". Callers must therefore use the returned id and not their candidate.
expected<std::string, DbError> source_id(Pool& pool, const std::string& candidate) {
    auto conn = pool.acquire();
    if (!conn) return unexpected(conn.error());
    auto inserted = execute(conn->get(),
                            "INSERT OR IGNORE INTO crm_connector_identity (id, source_id) VALUES ('installation', ?)",
                            candidate);
    if (!inserted) return unexpected(inserted.error());
    auto st = conn->get().prepare("SELECT source_id FROM crm_connector_identity WHERE id = 'installation'");
    if (!st) return unexpected(st.error());
    auto r = fetch_optional<std::string>(*st, [](const Row& row) { return read_text(row, "source_id"); });
    if (!r) return unexpected(r.error());
    if (!*r) return unexpected(DbError::row_not_found());
    return std::move(**r);
}

expected<std::optional<MeetingHead>, DbError> meeting_head(Connection& conn, const std::string& meeting_id) {
    auto st = conn.prepare("SELECT title, created_at FROM meetings WHERE id = ?");
    if (!st) return unexpected(st.error());
    st->bind_all(meeting_id);
    return fetch_optional<MeetingHead>(*st);
}

// The two optional levels differ: an outer none means there is no row for the meeting, an inner
// none means the row exists but its result is NULL.
expected<std::optional<std::optional<std::string>>, DbError> summary_result(Connection& conn,
                                                                           const std::string& meeting_id) {
    auto st = conn.prepare("SELECT result FROM summary_processes WHERE meeting_id = ?");
    if (!st) return unexpected(st.error());
    st->bind_all(meeting_id);
    return fetch_optional<std::optional<std::string>>(
        *st, [](const Row& row) { return read_optional_text(row, "result"); });
}

// With revision 3 in the queue and 5 in the ledger the answer is 6; with neither it is 1. Nothing
// is reserved by asking, so the read and the insert that uses the number belong in one write
// transaction, or two callers could get the same one.
expected<std::int64_t, DbError> next_revision(Connection& conn, const std::string& source_id,
                                              const std::string& meeting_id) {
    auto st = conn.prepare(
        "SELECT COALESCE(MAX(revision), 0) + 1 FROM (SELECT revision FROM crm_publication_queue WHERE "
        "source_id = ? AND local_meeting_id = ? UNION ALL SELECT revision FROM crm_publication_revisions "
        "WHERE source_id = ? AND local_meeting_id = ?)");
    if (!st) return unexpected(st.error());
    st->bind_all(source_id, meeting_id, source_id, meeting_id);
    return single_integer(*st);
}

// An edited text or overriding speaker replaces the original unless it is NULL, so an edit to an
// empty string stays empty. Lines without an edit row have a NULL `hidden`, which counts as
// visible. No selection means every visible line, while an empty one produces IN (), which SQLite
// accepts and which matches nothing.
expected<std::vector<VisibleLine>, DbError> visible_lines(Connection& conn, const std::string& meeting_id,
                                                          const std::optional<std::vector<std::string>>& selection,
                                                          int limit) {
    std::string sql =
        "SELECT t.id AS id, COALESCE(e.edited_text, t.transcript) AS transcript, t.audio_start_time AS "
        "audio_start_time, t.audio_end_time AS audio_end_time, COALESCE(o.speaker, t.speaker) AS speaker FROM "
        "transcripts t LEFT JOIN speaker_overrides o ON o.transcript_id = t.id LEFT JOIN transcript_edits e ON "
        "e.transcript_id = t.id WHERE t.meeting_id = ? AND COALESCE(e.hidden, 0) = 0";
    if (selection) {
        sql += " AND t.id IN (";
        // Adds only placeholders, never the ids themselves: three ids give "?, ?, ?".
        for (std::size_t i = 0; i < selection->size(); ++i) sql += i ? ", ?" : "?";
        sql += ")";
    }
    sql += " ORDER BY t.audio_start_time, t.timestamp, t.id LIMIT " + std::to_string(limit);
    // The statement's text depends on the selection's size: keep it out of the cache.
    auto st = selection ? conn.prepare_uncached(sql) : conn.prepare(sql);
    if (!st) return unexpected(st.error());
    // Binding follows the order of the placeholders in the text: the meeting id first, then the
    // selected ids.
    int index = 1;
    st->bind(index++, meeting_id);
    if (selection)
        for (const auto& id : *selection) st->bind(index++, id);
    return fetch_all<VisibleLine>(*st);
}

expected<std::optional<QueueRow>, DbError> queue_row(Connection& conn, const std::string& id) {
    auto st = conn.prepare("SELECT * FROM crm_publication_queue WHERE id = ?");
    if (!st) return unexpected(st.error());
    st->bind_all(id);
    return fetch_optional<QueueRow>(*st);
}

expected<std::optional<QueueRow>, DbError> queue_row(Pool& pool, const std::string& id) {
    auto conn = pool.acquire();
    if (!conn) return unexpected(conn.error());
    return queue_row(conn->get(), id);
}

// Rows with an equal created_at come in no defined order, so the limit may cut between them either
// way.
expected<std::vector<std::string>, DbError> newest_ids(Pool& pool, int limit) {
    auto conn = pool.acquire();
    if (!conn) return unexpected(conn.error());
    auto st = conn->get().prepare("SELECT id FROM crm_publication_queue ORDER BY created_at DESC LIMIT ?");
    if (!st) return unexpected(st.error());
    st->bind_all(limit);
    return fetch_all<std::string>(*st, [](const Row& row) { return read_text(row, "id"); });
}

expected<std::int64_t, DbError> count_id(Connection& conn, const std::string& id) {
    auto st = conn.prepare("SELECT COUNT(*) FROM crm_publication_queue WHERE id = ?");
    if (!st) return unexpected(st.error());
    st->bind_all(id);
    return single_integer(*st);
}

expected<std::optional<std::int64_t>, DbError> ledger_revision(Connection& conn, const std::string& source_id,
                                                               const std::string& meeting_id) {
    auto st = conn.prepare(
        "SELECT revision FROM crm_publication_revisions WHERE source_id = ? AND local_meeting_id = ?");
    if (!st) return unexpected(st.error());
    st->bind_all(source_id, meeting_id);
    return fetch_optional<std::int64_t>(*st, [](const Row& row) { return read_integer(row, "revision"); });
}

// Answers 1 for a new row and 0 when the id is already queued, in which case the existing row
// keeps its snapshot and status. Only a clash on id is absorbed; other constraint failures come
// back as errors.
expected<std::uint64_t, DbError> insert_queued(Connection& conn, const NewRow& row) {
    return execute(conn,
                   "INSERT INTO crm_publication_queue (id, source_id, local_meeting_id, revision, snapshot, status, "
                   "created_at, delivery_state) VALUES (?, ?, ?, ?, ?, 'queued', ?, 'not_sent') ON CONFLICT(id) DO "
                   "NOTHING",
                   row.id, row.source_id, row.meeting_id, row.revision, row.snapshot, row.created_at);
}

// Leaves `status` as it was. The count of changed rows is dropped, so an unknown id also reports
// success.
expected<void, DbError> mark_attempt(Pool& pool, const std::string& id, const std::string& error) {
    auto r = execute(
        pool, "UPDATE crm_publication_queue SET delivery_state = 'unknown', last_error = ? WHERE id = ?",
        error, id);
    if (!r) return unexpected(r.error());
    return {};
}

// Overwrites all four columns on each call: passing none for the error or the remote id discards
// what an earlier call stored there. An unknown id is not reported.
expected<void, DbError> record_outcome(Pool& pool, const std::string& id, const std::string& status,
                                       const std::string& delivery_state,
                                       const std::optional<std::string>& error,
                                       const std::optional<std::string>& remote_meeting_id) {
    auto r = execute(pool,
                     "UPDATE crm_publication_queue SET status = ?, delivery_state = ?, last_error = ?, "
                     "remote_meeting_id = ? WHERE id = ?",
                     status, delivery_state, error, remote_meeting_id, id);
    if (!r) return unexpected(r.error());
    return {};
}

// Removing a row of revision 4 while the ledger says 2 raises the ledger to 4, so next_revision
// does not fall back. Both writes share one transaction, and any early return drops it and rolls
// back. The default Immediate mode takes the write lock before the row is read, so no other writer
// can change it in between.
expected<std::uint64_t, DbError> remove_local_copy(Pool& pool, const std::string& id) {
    auto tx = PooledTransaction::begin(pool);
    if (!tx) return unexpected(tx.error());
    auto st = tx->conn().prepare(
        "SELECT source_id, local_meeting_id, revision FROM crm_publication_queue WHERE id = ?");
    if (!st) return unexpected(st.error());
    st->bind_all(id);
    struct Key {
        std::string source_id, meeting_id;
        std::int64_t revision;

        QV_FIELDS(Key, QV_FIELD(source_id), field("local_meeting_id", &R::meeting_id), QV_FIELD(revision))
    };
    auto found = fetch_optional<Key>(*st);
    // fetch_optional stops at the first row without running the statement to its end; the reset
    // closes that read before the writes and the commit.
    st->reset();
    if (!found) return unexpected(found.error());
    // For an unknown id the ledger is left alone, the delete changes nothing and the answer is 0.
    if (*found) {
        // MAX keeps the ledger from going down when an older revision is removed after a newer
        // one.
        auto raised = execute(tx->conn(),
                              "INSERT INTO crm_publication_revisions (source_id, local_meeting_id, revision) VALUES "
                              "(?, ?, ?) ON CONFLICT(source_id, local_meeting_id) DO UPDATE SET revision = "
                              "MAX(crm_publication_revisions.revision, excluded.revision)",
                              (*found)->source_id, (*found)->meeting_id, (*found)->revision);
        if (!raised) return unexpected(raised.error());
    }
    auto deleted = execute(tx->conn(), "DELETE FROM crm_publication_queue WHERE id = ?", id);
    if (!deleted) return unexpected(deleted.error());
    auto committed = tx->commit();
    if (!committed) return unexpected(committed.error());
    return *deleted;
}

}  // namespace qv::database::repositories::crm_publication
