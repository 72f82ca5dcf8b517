#include "database/repositories/transcript_edit.hpp"

#include "database/repositories/common.hpp"
#include "util/log.hpp"

namespace qv::database::repositories::transcript_edit {
namespace {
constexpr const char* TARGET = "app_lib::database::repositories::transcript_edit";
}

expected<TranscriptEdit, DbError> TranscriptEdit::from_row(const Row& row) {
    TranscriptEdit e;
    auto id = read_text(row, "transcript_id");
    if (!id) return unexpected(id.error());
    e.transcript_id = std::move(*id);
    auto meeting = read_text(row, "meeting_id");
    if (!meeting) return unexpected(meeting.error());
    e.meeting_id = std::move(*meeting);
    auto text = read_optional_text(row, "edited_text");
    if (!text) return unexpected(text.error());
    e.edited_text = std::move(*text);
    auto hidden = read_integer(row, "hidden");
    if (!hidden) return unexpected(hidden.error());
    e.hidden = *hidden != 0;
    auto original = read_optional_text(row, "original_text");
    if (!original) return unexpected(original.error());
    e.original_text = std::move(*original);
    return e;
}

Json to_json(const TranscriptEdit& edit) {
    Json j = Json::object();
    j["transcript_id"] = edit.transcript_id;
    j["meeting_id"] = edit.meeting_id;
    j["edited_text"] = edit.edited_text ? Json(*edit.edited_text) : Json(nullptr);
    j["hidden"] = edit.hidden;
    j["original_text"] = edit.original_text ? Json(*edit.original_text) : Json(nullptr);
    return j;
}

expected<std::vector<TranscriptEdit>, DbError> TranscriptEditsRepository::list(
    Pool& pool, const std::string& meeting_id) {
    auto conn = pool.acquire();
    if (!conn) return unexpected(conn.error());
    auto st = conn->get().prepare(
        "SELECT transcript_id, meeting_id, edited_text, hidden, original_text "
        "FROM transcript_edits WHERE meeting_id = ?");
    if (!st) return unexpected(st.error());
    st->bind(1, meeting_id);
    return fetch_all<TranscriptEdit>(*st);
}

expected<void, DbError> TranscriptEditsRepository::set_text(Pool& pool, const std::string& meeting_id,
                                                            const std::string& transcript_id,
                                                            const std::string& text) {
    const std::string trimmed(trim_unicode(text));
    auto conn = pool.acquire();
    if (!conn) return unexpected(conn.error());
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
    if (transcript_ids.empty()) return std::uint64_t{0};
    auto conn = pool.acquire();
    if (!conn) return unexpected(conn.error());
    auto tx = Transaction::begin(conn->get());
    if (!tx) return unexpected(tx.error());
    std::uint64_t total = 0;
    for (const auto& id : transcript_ids) {
        auto r = execute(
            conn->get(),
            "INSERT INTO transcript_edits (transcript_id, meeting_id, edited_text, hidden, original_text) "
            "SELECT ?1, ?2, NULL, ?3, t.transcript FROM transcripts t "
            "WHERE t.id = ?1 AND t.meeting_id = ?2 "
            "ON CONFLICT(transcript_id) DO UPDATE SET hidden = excluded.hidden",
            id, meeting_id, hidden ? 1 : 0);
        if (!r) return unexpected(r.error());  // the transaction rolls back when dropped
        total += *r;
    }
    if (auto c = tx->commit(); !c) return unexpected(c.error());
    log::info(TARGET, "{} {} transcript line(s) in meeting {}", hidden ? "Hid" : "Restored", total,
              meeting_id);
    return total;
}

expected<std::uint64_t, DbError> TranscriptEditsRepository::revert(
    Pool& pool, const std::string& meeting_id, const std::vector<std::string>& transcript_ids) {
    if (transcript_ids.empty()) return std::uint64_t{0};
    auto conn = pool.acquire();
    if (!conn) return unexpected(conn.error());
    auto tx = Transaction::begin(conn->get());
    if (!tx) return unexpected(tx.error());
    std::uint64_t total = 0;
    for (const auto& id : transcript_ids) {
        auto r =
            execute(conn->get(), "DELETE FROM transcript_edits WHERE transcript_id = ? AND meeting_id = ?",
                    id, meeting_id);
        if (!r) return unexpected(r.error());
        total += *r;
    }
    if (auto c = tx->commit(); !c) return unexpected(c.error());
    return total;
}

}  // namespace qv::database::repositories::transcript_edit
