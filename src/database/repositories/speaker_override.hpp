#pragma once
// SpeakerOverridesRepository: the user's speaker corrections of transcript lines (kept beside the
// machine's labels), the meeting's speaker names and the lines of a range about to be reassigned.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "database/pool.hpp"
#include "database/repositories/speaker_override_rows.hpp"

namespace qv::database::repositories::speaker_override {

inline constexpr const char* PASSAGES_GONE =
    "Some selected passages are no longer available. Reload the transcript and select them again; no speaker "
    "changes were applied.";

// A timed line of a meeting with its speaker as the relabelling and the re-transcription read it.
struct TimedSpeakerLine {
    std::optional<std::string> speaker;  // none: NULL
    double start = 0;
    double end = 0;
    bool corrected = false;  // a speaker_overrides row exists for the line
};

// A line the diarization may relabel: its id and times (none: NULL).
struct RelabelledLine {
    std::string id;
    std::optional<double> start;
    std::optional<double> end;
};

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

    // The statements below run on the caller's connection (its transaction, when one is begun).
    // Every speaker key the meeting uses: of its lines, its names and its corrections (each once).
    static expected<std::vector<std::string>, DbError> speaker_keys_of_meeting(Connection& conn,
                                                                               const std::string& meeting_id);
    // The meeting's speaker names, by speaker key.
    static expected<std::map<std::string, std::string>, DbError> speaker_names_by_key(
        Connection& conn, const std::string& meeting_id);
    // The timed lines whose speaker has a name (and no correction), then the timed corrected lines
    // with their corrected speaker.
    static expected<std::vector<TimedSpeakerLine>, DbError> named_speaker_lines(
        Connection& conn, const std::string& meeting_id);
    // Every timed line with its speaker after corrections, and whether it is corrected.
    static expected<std::vector<TimedSpeakerLine>, DbError> timed_lines_with_speakers(
        Connection& conn, const std::string& meeting_id);
    // The lines the machine may relabel (no correction, no named speaker, not the microphone's), by
    // start time.
    static expected<std::vector<RelabelledLine>, DbError> relabelled_lines(Connection& conn,
                                                                           const std::string& meeting_id);
    // Gives the line the machine's speaker key; the number of rows changed.
    static expected<std::uint64_t, DbError> set_line_speaker(Connection& conn, const std::string& meeting_id,
                                                             const std::string& transcript_id,
                                                             const std::string& speaker);
    // Whether a correction of the meeting lacks a reliable audio interval or a known speaker: its line is
    // gone or untimed, ends no later than it starts, or the corrected speaker is blank or ":unknown"
    // (LIKE ignores ASCII case, so "system:UNKNOWN" counts as unknown).
    static expected<bool, DbError> has_unreliable_correction(Connection& conn, const std::string& meeting_id);
    // Removes every speaker correction of the meeting.
    static expected<void, DbError> delete_corrections_of_meeting(Connection& conn,
                                                                 const std::string& meeting_id);
    // Stores a correction of a new line that has no machine speaker to go back to.
    static expected<void, DbError> insert_carried_correction(Connection& conn, const std::string& meeting_id,
                                                             const std::string& transcript_id,
                                                             const std::string& speaker);
};

}  // namespace qv::database::repositories::speaker_override
