#pragma once
// TranscriptsRepository: saving a meeting with its lines, translations and speaker names in one
// transaction, and searching lines. TranscriptChunksRepository: the text handed to the summariser.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.hpp"
#include "database/repositories/records.hpp"

namespace qv::database::repositories::transcript {

inline constexpr const char* SPEAKER_NAMES_INVALID =
    "Speaker names must use recording speaker keys, with at most 256 speakers and 256 characters per name.";

// Whether a key is a recording speaker key: "mic", "system" or "recording", ":S", one or more ASCII
// digits; at most 64 bytes.
bool is_speaker_key(std::string_view key);

// One transcript row as it is written: the line's own id, its text, time label, times and speaker.
struct StoredLine {
    std::string id;
    std::string text;
    std::string timestamp;
    std::optional<double> audio_start_time;
    std::optional<double> audio_end_time;
    std::optional<double> duration;
    std::optional<std::string> speaker;  // none: NULL
};

struct TranscriptsRepository {
    // Writes the meeting, its lines in order (each with its translation when that is not blank) and
    // its speaker names, all or nothing; the new meeting id ("meeting-" + UUID v4).
    static expected<std::string, DbError> save_transcript(
        Pool& pool, const std::string& meeting_title, const std::vector<TranscriptSegment>& transcripts,
        const std::optional<std::string>& folder_path,
        const std::optional<std::map<std::string, std::string>>& speaker_names);

    // The statements below run on the caller's connection (its transaction, when one is begun).
    // Writes one transcript row of the meeting.
    static expected<void, DbError> insert_line(Connection& conn, const std::string& meeting_id,
                                               const StoredLine& line);
    // Removes every transcript row of the meeting (the rows that name them are the caller's).
    static expected<void, DbError> delete_lines_of_meeting(Connection& conn, const std::string& meeting_id);
    // The latest end time of the meeting's lines; none when no line has one.
    static expected<std::optional<double>, DbError> latest_line_end(Connection& conn,
                                                                    const std::string& meeting_id);

    // Lines whose text (its correction when there is one) contains the query, whatever the case
    // (Unicode case folding), in the order the lines were saved; % and _ match themselves; hidden
    // lines are left out.
    static expected<std::vector<TranscriptSearchRow>, DbError> search_transcripts(Pool& pool,
                                                                                  const std::string& query);
    // The same hits, handed to `hit` one at a time as they are read, so a caller can write its
    // answer as it goes instead of holding the whole list first.
    static expected<void, DbError> for_each_search_hit(Pool& pool, const std::string& query,
                                                       const std::function<void(TranscriptSearchRow&&)>& hit);

    // The snippet around the first match of `query` in `text` (case folded), cut on character
    // boundaries, with "..." where text was left out; the first 200 characters when nothing matches.
    static std::string get_match_context(std::string_view text, std::string_view query);
};

}  // namespace qv::database::repositories::transcript

namespace qv::database::repositories::transcript_chunk {

struct TranscriptChunksRepository {
    // Creates or replaces the meeting's summary input; meeting_name is left as it is.
    static expected<void, DbError> save_transcript_data(Pool& pool, const std::string& meeting_id,
                                                        const std::string& transcript_text,
                                                        const std::string& model,
                                                        const std::string& model_name,
                                                        std::int32_t chunk_size, std::int32_t overlap);
};

}  // namespace qv::database::repositories::transcript_chunk
