#pragma once
// SpeakerOverridesRepository: the user's speaker corrections of transcript lines (kept beside the
// machine's labels), the meeting's speaker names and the lines of a range about to be reassigned.
#include <cstdint>
#include <string>
#include <vector>

#include "database/pool.hpp"
#include "database/repositories/speaker_override_rows.hpp"

namespace qv::database::repositories::speaker_override {

inline constexpr const char* PASSAGES_GONE =
    "Some selected passages are no longer available. Reload the transcript and select them again; no speaker "
    "changes were applied.";

struct SpeakerOverridesRepository {
    // Gives every line the speaker key, all or none (PASSAGES_GONE when a line is not in the
    // meeting); the number of lines reassigned.
    static expected<std::uint64_t, DbError> assign(Pool& pool, const std::string& meeting_id,
                                                   const std::vector<std::string>& transcript_ids,
                                                   const std::string& speaker);
    static expected<std::uint64_t, DbError> revert(Pool& pool, const std::string& meeting_id,
                                                   const std::vector<std::string>& transcript_ids);
    static expected<std::vector<SpeakerOverride>, DbError> list_overrides(Pool& pool,
                                                                          const std::string& meeting_id);
    static expected<std::vector<SpeakerName>, DbError> list_names(Pool& pool, const std::string& meeting_id);
    // Lines that start within [start, end] seconds, by start time, with the engine's text.
    static expected<std::vector<SpeakerRangePreviewRow>, DbError> preview_range(Pool& pool,
                                                                                const std::string& meeting_id,
                                                                                double start, double end);
};

}  // namespace qv::database::repositories::speaker_override
