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
    auto total = for_each_id_in_transaction(
        pool, transcript_ids,
        [&](Connection& conn, const std::string& id) {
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
    if (total && !transcript_ids.empty())
        log::info(TARGET, "Reassigned {} transcript(s) to '{}' in meeting {}", *total, speaker, meeting_id);
    return total;
}

expected<std::uint64_t, DbError> SpeakerOverridesRepository::revert(
    Pool& pool, const std::string& meeting_id, const std::vector<std::string>& transcript_ids) {
    return for_each_id_in_transaction(pool, transcript_ids, [&](Connection& conn, const std::string& id) {
        return execute(conn, "DELETE FROM speaker_overrides WHERE transcript_id = ? AND meeting_id = ?", id,
                       meeting_id);
    });
}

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

}  // namespace qv::database::repositories::speaker_override
