/*
 * Turns result rows into the records of deep transcripts and speaker overrides, and some of those
 * records into JSON. Each from_row fills its record column by column through QV_READ and gives up
 * at the first column that cannot be read, so the caller gets a whole record or a DbError, not a
 * half-filled one. The to_json functions use the column names as keys and pass values that may be
 * absent or not finite through json_of. Nothing is kept between calls.
 */
#include <cmath>

#include "database/repositories/deep_transcript_rows.hpp"
#include "database/repositories/speaker_override_rows.hpp"

// Needs a `row` in scope and an enclosing function that returns an expected, because a failed read
// returns from that function with the reader's error. The do/while (false) makes the macro a
// single statement, so it can stand under an if without braces.
#define QV_READ(out, reader, column)                          \
    do {                                                      \
        auto qv_value_ = reader(row, column);                 \
        if (!qv_value_) return unexpected(qv_value_.error()); \
        out = std::move(*qv_value_);                          \
    } while (false)

namespace qv::database::repositories {
namespace {

// Absent values as null; a real that is not finite as null.
Json json_of(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
// JSON has no number for NaN or infinity: 12.5 stays a number, NaN becomes null.
Json json_of(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
// `*v` is a plain double, so this picks the overload above and an optional that holds NaN ends as
// null too.
Json json_of(const std::optional<double>& v) { return v ? json_of(*v) : Json(nullptr); }

}  // namespace

namespace deep_transcript {

expected<LiveLine, DbError> LiveLine::from_row(const Row& row) {
    LiveLine l;
    QV_READ(l.id, read_text, "id");
    QV_READ(l.audio_start_time, read_real, "audio_start_time");
    QV_READ(l.audio_end_time, read_real, "audio_end_time");
    QV_READ(l.transcript, read_text, "transcript");
    QV_READ(l.speaker, read_optional_text, "speaker");
    QV_READ(l.source, read_optional_text, "source");
    return l;
}

expected<DeepTranscriptRun, DbError> DeepTranscriptRun::from_row(const Row& row) {
    DeepTranscriptRun r;
    QV_READ(r.meeting_id, read_text, "meeting_id");
    QV_READ(r.engine, read_text, "engine");
    QV_READ(r.status, read_text, "status");
    QV_READ(r.covered_seconds, read_real, "covered_seconds");
    QV_READ(r.total_seconds, read_real, "total_seconds");
    QV_READ(r.error, read_optional_text, "error");
    return r;
}

Json to_json(const DeepTranscriptRun& run) {
    Json j = Json::object();
    j["meeting_id"] = run.meeting_id;
    j["engine"] = run.engine;
    j["status"] = run.status;
    j["covered_seconds"] = json_of(run.covered_seconds);
    j["total_seconds"] = json_of(run.total_seconds);
    j["error"] = json_of(run.error);
    return j;
}

}  // namespace deep_transcript

namespace speaker_override {

expected<SpeakerName, DbError> SpeakerName::from_row(const Row& row) {
    SpeakerName n;
    QV_READ(n.meeting_id, read_text, "meeting_id");
    QV_READ(n.speaker, read_text, "speaker");
    QV_READ(n.display_name, read_text, "display_name");
    return n;
}

expected<SpeakerOverride, DbError> SpeakerOverride::from_row(const Row& row) {
    SpeakerOverride o;
    QV_READ(o.transcript_id, read_text, "transcript_id");
    QV_READ(o.meeting_id, read_text, "meeting_id");
    QV_READ(o.speaker, read_text, "speaker");
    QV_READ(o.original_speaker, read_optional_text, "original_speaker");
    return o;
}

// The two times are optional here, unlike those of LiveLine, so a line without them still gives a
// record.
expected<SpeakerRangePreviewRow, DbError> SpeakerRangePreviewRow::from_row(const Row& row) {
    SpeakerRangePreviewRow p;
    QV_READ(p.id, read_text, "id");
    QV_READ(p.transcript, read_text, "transcript");
    QV_READ(p.audio_start_time, read_optional_real, "audio_start_time");
    QV_READ(p.audio_end_time, read_optional_real, "audio_end_time");
    QV_READ(p.speaker, read_optional_text, "speaker");
    return p;
}

Json to_json(const SpeakerName& name) {
    Json j = Json::object();
    j["meeting_id"] = name.meeting_id;
    j["speaker"] = name.speaker;
    j["display_name"] = name.display_name;
    return j;
}

Json to_json(const SpeakerOverride& o) {
    Json j = Json::object();
    j["transcript_id"] = o.transcript_id;
    j["meeting_id"] = o.meeting_id;
    j["speaker"] = o.speaker;
    j["original_speaker"] = json_of(o.original_speaker);
    return j;
}

// Absent times and an absent speaker keep their keys with null, so the object has the same five
// keys for every row.
Json to_json(const SpeakerRangePreviewRow& p) {
    Json j = Json::object();
    j["id"] = p.id;
    j["transcript"] = p.transcript;
    j["audio_start_time"] = json_of(p.audio_start_time);
    j["audio_end_time"] = json_of(p.audio_end_time);
    j["speaker"] = json_of(p.speaker);
    return j;
}

}  // namespace speaker_override
}  // namespace qv::database::repositories
