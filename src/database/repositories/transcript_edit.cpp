#include "database/repositories/transcript_edit.hpp"

#include "database/repositories/common.hpp"
#include "util/log.hpp"

namespace qv::database::repositories::transcript_edit {
namespace {
constexpr const char* TARGET = "app_lib::database::repositories::transcript_edit";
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
