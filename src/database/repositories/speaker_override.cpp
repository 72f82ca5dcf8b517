#include "database/repositories/speaker_override.hpp"

#include "database/repositories/common.hpp"
#include "util/log.hpp"

namespace qv::database::repositories::speaker_override {
namespace {
constexpr const char* TARGET = "app_lib::database::repositories::speaker_override";
}

expected<std::uint64_t, DbError> SpeakerOverridesRepository::assign(
    Pool& pool, const std::string& meeting_id, const std::vector<std::string>& transcript_ids,
    const std::string& speaker) {
    if (transcript_ids.empty()) return std::uint64_t{0};
    auto conn = pool.acquire();
    if (!conn) return unexpected(conn.error());
    auto tx = Transaction::begin(conn->get());
    if (!tx) return unexpected(tx.error());
    std::uint64_t total = 0;
    for (const auto& id : transcript_ids) {
        auto r = execute(conn->get(),
                         "INSERT INTO speaker_overrides\n"
                         "         (transcript_id, meeting_id, speaker, original_speaker)\n"
                         "     SELECT ?, ?, ?, t.speaker\n"
                         "     FROM transcripts t\n"
                         "     WHERE t.id = ? AND t.meeting_id = ?\n"
                         "     ON CONFLICT(transcript_id) DO UPDATE SET\n"
                         "         speaker = excluded.speaker",
                         id, meeting_id, speaker, id, meeting_id);
        if (!r) return unexpected(r.error());
        total += *r;
    }
    if (total != transcript_ids.size()) return unexpected(DbError::invalid_data(PASSAGES_GONE));
    if (auto c = tx->commit(); !c) return unexpected(c.error());
    log::info(TARGET, "Reassigned {} transcript(s) to '{}' in meeting {}", total, speaker, meeting_id);
    return total;
}

expected<std::uint64_t, DbError> SpeakerOverridesRepository::revert(
    Pool& pool, const std::string& meeting_id, const std::vector<std::string>& transcript_ids) {
    if (transcript_ids.empty()) return std::uint64_t{0};
    auto conn = pool.acquire();
    if (!conn) return unexpected(conn.error());
    auto tx = Transaction::begin(conn->get());
    if (!tx) return unexpected(tx.error());
    std::uint64_t total = 0;
    for (const auto& id : transcript_ids) {
        auto r =
            execute(conn->get(), "DELETE FROM speaker_overrides WHERE transcript_id = ? AND meeting_id = ?",
                    id, meeting_id);
        if (!r) return unexpected(r.error());
        total += *r;
    }
    if (auto c = tx->commit(); !c) return unexpected(c.error());
    return total;
}

expected<std::vector<SpeakerOverride>, DbError> SpeakerOverridesRepository::list_overrides(
    Pool& pool, const std::string& meeting_id) {
    auto conn = pool.acquire();
    if (!conn) return unexpected(conn.error());
    auto st = conn->get().prepare(
        "SELECT transcript_id, meeting_id, speaker, original_speaker\n"
        "         FROM speaker_overrides WHERE meeting_id = ?");
    if (!st) return unexpected(st.error());
    st->bind(1, meeting_id);
    return fetch_all<SpeakerOverride>(*st);
}

expected<std::vector<SpeakerName>, DbError> SpeakerOverridesRepository::list_names(
    Pool& pool, const std::string& meeting_id) {
    auto conn = pool.acquire();
    if (!conn) return unexpected(conn.error());
    auto st = conn->get().prepare(
        "SELECT meeting_id, speaker, display_name\n"
        "         FROM speaker_names WHERE meeting_id = ?");
    if (!st) return unexpected(st.error());
    st->bind(1, meeting_id);
    return fetch_all<SpeakerName>(*st);
}

expected<std::vector<SpeakerRangePreviewRow>, DbError> SpeakerOverridesRepository::preview_range(
    Pool& pool, const std::string& meeting_id, double start, double end) {
    auto conn = pool.acquire();
    if (!conn) return unexpected(conn.error());
    auto st = conn->get().prepare(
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
        "ORDER BY t.audio_start_time");
    if (!st) return unexpected(st.error());
    st->bind_all(meeting_id, start, end);
    return fetch_all<SpeakerRangePreviewRow>(*st);
}

}  // namespace qv::database::repositories::speaker_override
