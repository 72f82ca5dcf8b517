#pragma once
// Swapping a meeting's transcript rows for newly transcribed ones without losing the user's work.
//
// Text corrections cannot follow new wording, so a meeting with any (also a hidden line) is refused
// outright. Speakers can: every new row takes the speaker of the old rows it overlaps most in time,
// and a speaker correction is carried over as a correction of the new rows when they cover its whole
// interval with the corrected speaker; otherwise the whole replacement is refused. The meeting's Deep
// rows belong to the old row ids and are dropped with them.
//
// Both operations run on the connection or transaction the caller hands in; the caller begins,
// commits or rolls back (a refusal leaves the transaction for the caller to roll back).
#include <optional>
#include <string>
#include <vector>

#include "audio/recording/transcripts.hpp"
#include "database/sqlite.hpp"
#include "util/expected.hpp"

namespace qv::audio::retranscription {

inline constexpr const char* TEXT_CORRECTIONS_REFUSAL =
    "This meeting has text corrections. Enhancing would replace the corrected wording. Use Import audio to "
    "create a separate transcription; the reviewed meeting will be preserved.";
inline constexpr const char* UNRELIABLE_CORRECTION_REFUSAL =
    "A speaker correction has no reliable audio interval. The existing transcript was preserved. Use Import "
    "audio for a separate transcription.";
inline constexpr const char* UNKNOWN_SPEAKER_LABEL = "recording:unknown";
// Old rows whose end is not after their start stand for [start - 0.5, start + 0.5].
inline constexpr double POINT_ROW_HALF_WIDTH = 0.5;
inline constexpr double COVERAGE_TOLERANCE = 0.000001;

// Fails with TEXT_CORRECTIONS_REFUSAL when the meeting has a transcript_edits row.
expected<void, std::string> ensure_unreviewed_transcript(database::Connection& conn,
                                                         const std::string& meeting_id);

// One old timed row as the vote sees it.
struct OldRow {
    std::optional<std::string> speaker;  // effective speaker; absent when none or ":unknown"
    double start = 0;
    double end = 0;
    bool corrected = false;  // a speaker_overrides row exists for it
};

// What a new row inherits.
struct Carried {
    std::optional<std::string> speaker;
    bool corrected = false;  // stored again as a correction
};

// The overlap vote for the interval [start, end]: the speaker with the largest overlap (on a tie the
// label last in byte order), corrected when the winner's corrected overlap is at least half of all.
Carried vote_speaker(const std::vector<OldRow>& old_rows, double start, double end);

// The first corrected old row that the new rows do not cover faithfully, as the refusal text.
std::optional<std::string> coverage_refusal(const std::vector<OldRow>& old_rows,
                                            const std::vector<recording::StoredTranscriptSegment>& rows,
                                            const std::vector<Carried>& carried);

// Checks, deletes the meeting's Deep rows, overrides and transcript rows, and inserts `rows` in order
// with their carried speakers ("recording:unknown" when none) and carried corrections.
expected<void, std::string> replace_transcript_keeping_speakers(
    database::Transaction& tx, const std::string& meeting_id,
    const std::vector<recording::StoredTranscriptSegment>& rows);

}  // namespace qv::audio::retranscription
