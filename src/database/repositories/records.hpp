#pragma once
// The records the data commands exchange with the meetings and transcripts repositories. Their JSON
// forms belong to the data commands.
#include <optional>
#include <string>
#include <vector>

namespace qv::database::repositories {

// A saved live translation of a line.
struct SavedTranslation {
    std::string text;
    std::optional<std::string> target_lang;
    bool number_warning = false;
};

// The fields of one transcript line. The line the UI hands to the save and the line an opened meeting
// shows hold the same fields but are told apart by their role, since their JSON forms differ.
template <class Role>
struct TranscriptLine {
    std::string id;
    std::string text;
    std::string timestamp;
    std::optional<std::string> source;  // the speaker label
    std::optional<SavedTranslation> translation;
    std::optional<double> audio_start_time;
    std::optional<double> audio_end_time;
    std::optional<double> duration;
};

// One transcript line as the UI hands it to the transcript save; `id` is the caller's own id of the
// line: the save makes its own and never stores this.
using TranscriptSegment = TranscriptLine<struct LineToSave>;

// One visible line of an opened meeting, corrections applied.
using MeetingTranscript = TranscriptLine<struct OpenedLine>;

// An opened meeting; the two times are RFC 3339 text with +00:00.
struct MeetingDetails {
    std::string id;
    std::string title;
    std::string created_at;
    std::string updated_at;
    std::vector<MeetingTranscript> transcripts;
};

// One search hit: the meeting, its title, the snippet around the match and the line's time label.
struct TranscriptSearchRow {
    std::string meeting_id;
    std::string title;
    std::string match_context;
    std::string timestamp;
};

}  // namespace qv::database::repositories
