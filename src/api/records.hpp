#pragma once
// The JSON forms of the data commands' records, their fields declared once below (util/fields.hpp).
// Writers list keys in their declared order and leave absent optional values out (never null);
// readers take the UI's input lines and refuse what does not fit with the reader's own message.
#include <map>
#include <string>

#include "database/models.hpp"
#include "database/repositories/records.hpp"
#include "util/expected.hpp"
#include "util/fields.hpp"
#include "util/json.hpp"

namespace qv::api {

using database::repositories::MeetingDetails;
using database::repositories::MeetingTranscript;
using database::repositories::SavedTranslation;
using database::repositories::TranscriptSearchRow;
using database::repositories::TranscriptSegment;

// {text, targetLang?, numberWarning}
Json to_json(const SavedTranslation& translation);
// {id, text, timestamp, source?, translation?, audio_start_time?, audio_end_time?, duration?}
Json to_json(const MeetingTranscript& line);
// {id, title, created_at, updated_at, transcripts}
Json to_json(const MeetingDetails& meeting);
// {id, title, matchContext, timestamp}: `id` is the meeting's.
Json to_json(const TranscriptSearchRow& hit);

// {id, title, created_at, updated_at, folder_path?}, the times in RFC 3339 with +00:00.
Json meeting_metadata_json(const database::models::MeetingModel& meeting);

// A saved translation as the UI sends it: `text` required; `targetLang` (or `target_lang`) a string,
// null or missing; `numberWarning` (or `number_warning`) a boolean, false when missing. Both
// spellings of one key, or a key twice, are refused.
expected<SavedTranslation, std::string> read_saved_translation(const Json& value);

// One line as the UI sends it: `id`, `text`, `timestamp` required strings; `speaker` (or `source`,
// never both), `translation`, `audio_start_time`, `audio_end_time`, `duration` optional, null meaning
// absent. Other keys are ignored.
expected<TranscriptSegment, std::string> read_transcript_segment(const Json& value);

}  // namespace qv::api

namespace qv::fields {

template <>
struct Declared<database::repositories::SavedTranslation> {
    QV_FIELDS(database::repositories::SavedTranslation, QV_FIELD(text),
              field("targetLang", &R::target_lang).omit_absent().or_key("target_lang"),
              field("numberWarning", &R::number_warning).default_when_missing().or_key("number_warning"))
    static constexpr ReadRules reading{"struct SavedTranslation"};
};

// The line as the UI sends it: the speaker label under "speaker" (or "source").
template <>
struct Declared<database::repositories::TranscriptSegment> {
    QV_FIELDS(database::repositories::TranscriptSegment, QV_FIELD(id), QV_FIELD(text), QV_FIELD(timestamp),
              field("speaker", &R::source).or_key("source").omit_absent(),
              QV_FIELD(translation).omit_absent(), QV_FIELD(audio_start_time).omit_absent(),
              QV_FIELD(audio_end_time).omit_absent(), QV_FIELD(duration).omit_absent())
    static constexpr ReadRules reading{"struct TranscriptSegment"};
};

template <>
struct Declared<database::repositories::MeetingTranscript> {
    QV_FIELDS(database::repositories::MeetingTranscript, QV_FIELD(id), QV_FIELD(text), QV_FIELD(timestamp),
              QV_FIELD(source).omit_absent(), QV_FIELD(translation).omit_absent(),
              QV_FIELD(audio_start_time).omit_absent(), QV_FIELD(audio_end_time).omit_absent(),
              QV_FIELD(duration).omit_absent())
};

template <>
struct Declared<database::repositories::MeetingDetails> {
    QV_FIELDS(database::repositories::MeetingDetails, QV_FIELD(id), QV_FIELD(title), QV_FIELD(created_at),
              QV_FIELD(updated_at), QV_FIELD(transcripts))
};

// A search hit: "id" is the meeting's.
template <>
struct Declared<database::repositories::TranscriptSearchRow> {
    QV_FIELDS(database::repositories::TranscriptSearchRow, field("id", &R::meeting_id), QV_FIELD(title),
              field("matchContext", &R::match_context), QV_FIELD(timestamp))
};

}  // namespace qv::fields

