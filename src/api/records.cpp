/*
 * Turns the data commands' records into JSON and the page's JSON into records, by passing each to
 * the generic field reader or writer, which works from the field declarations; a change of keys
 * therefore belongs in those declarations, not here.
 */
#include "api/records.hpp"

#include "database/columns.hpp"

namespace qv::api {

Json to_json(const SavedTranslation& translation) { return fields::to_json(translation); }
Json to_json(const MeetingTranscript& line) { return fields::to_json(line); }
Json to_json(const MeetingDetails& meeting) { return fields::to_json(meeting); }
Json to_json(const TranscriptSearchRow& hit) { return fields::to_json(hit); }

Json meeting_metadata_json(const database::models::MeetingModel& meeting) { return fields::to_json(meeting); }

expected<SavedTranslation, std::string> read_saved_translation(const Json& value) {
    return json::read_as<SavedTranslation>(value);
}

expected<TranscriptSegment, std::string> read_transcript_segment(const Json& value) {
    return json::read_as<TranscriptSegment>(value);
}

}  // namespace qv::api
