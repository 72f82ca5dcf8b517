#pragma once
// The statements of the CRM connector over its three tables (the installation identity, the
// publication queue and the revision ledger) and the meeting reads of a publication preview. Every
// value is bound; callers turn any DbError into their own storage text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/columns.hpp"
#include "database/error.hpp"
#include "database/pool.hpp"
#include "database/sqlite.hpp"
#include "util/expected.hpp"

namespace qv::database::repositories::crm_publication {

// The installation's source id: inserts `candidate` when no identity exists yet, then reads the one
// stored (only the first insertion ever takes effect).
expected<std::string, DbError> source_id(Pool& pool, const std::string& candidate);

struct MeetingHead {
    std::string title;
    std::string created_at;  // as stored; decode with parse_instant

    QV_FIELDS(MeetingHead, QV_FIELD(title), QV_FIELD(created_at))
};
expected<std::optional<MeetingHead>, DbError> meeting_head(Connection& conn, const std::string& meeting_id);
// The `result` of the meeting's summary row: none without a row, an empty optional inside for NULL.
expected<std::optional<std::optional<std::string>>, DbError> summary_result(Connection& conn,
                                                                           const std::string& meeting_id);
// One above the highest revision used by the queue or the ledger for this meeting.
expected<std::int64_t, DbError> next_revision(Connection& conn, const std::string& source_id,
                                              const std::string& meeting_id);

struct VisibleLine {
    std::string id;
    std::string text;  // the edit when there is one
    std::optional<double> start;
    std::optional<double> end;
    std::optional<std::string> speaker;  // the override when there is one

    QV_FIELDS(VisibleLine, QV_FIELD(id), field("transcript", &R::text), field("audio_start_time", &R::start),
              field("audio_end_time", &R::end), QV_FIELD(speaker))
};
// Visible lines in playback order, at most `limit`; only the selected ids when a selection is given.
expected<std::vector<VisibleLine>, DbError> visible_lines(Connection& conn, const std::string& meeting_id,
                                                          const std::optional<std::vector<std::string>>& selection,
                                                          int limit);

struct QueueRow {
    std::string id;
    std::string status;
    std::string delivery_state;
    std::string snapshot;
    std::string created_at;
    std::optional<std::string> last_error;
    std::optional<std::string> remote_meeting_id;

    QV_FIELDS(QueueRow, QV_FIELD(id), QV_FIELD(status), QV_FIELD(delivery_state), QV_FIELD(snapshot),
              QV_FIELD(created_at), QV_FIELD(last_error), QV_FIELD(remote_meeting_id))
};
expected<std::optional<QueueRow>, DbError> queue_row(Pool& pool, const std::string& id);
expected<std::optional<QueueRow>, DbError> queue_row(Connection& conn, const std::string& id);
// Ids of the newest rows by `created_at` text, newest first.
expected<std::vector<std::string>, DbError> newest_ids(Pool& pool, int limit);

expected<std::int64_t, DbError> count_id(Connection& conn, const std::string& id);
expected<std::optional<std::int64_t>, DbError> ledger_revision(Connection& conn, const std::string& source_id,
                                                               const std::string& meeting_id);
struct NewRow {
    std::string id;
    std::string source_id;
    std::string meeting_id;
    std::int64_t revision = 0;
    std::string snapshot;
    std::string created_at;
};
// Stores a queued, never-sent row; a row with that id already present is left alone.
expected<std::uint64_t, DbError> insert_queued(Connection& conn, const NewRow& row);

// Marks a delivery attempt as possibly received before anything is sent.
expected<void, DbError> mark_attempt(Pool& pool, const std::string& id, const std::string& error);
expected<void, DbError> record_outcome(Pool& pool, const std::string& id, const std::string& status,
                                       const std::string& delivery_state,
                                       const std::optional<std::string>& error,
                                       const std::optional<std::string>& remote_meeting_id);

// In one transaction: raises the ledger to the row's revision, then deletes the row. Answers the
// number of rows deleted.
expected<std::uint64_t, DbError> remove_local_copy(Pool& pool, const std::string& id);

}  // namespace qv::database::repositories::crm_publication
