#pragma once
// The records of the speaker-override queries, which the UI receives as JSON. Each declares its
// fields once (util/fields.hpp): the key of a field is its column and its JSON key, absent values are
// written as null.
#include <optional>
#include <string>

#include "database/columns.hpp"
#include "util/json.hpp"

namespace qv::database::repositories::speaker_override {

// The row of speaker_names.
struct SpeakerName {
    std::string meeting_id;
    std::string speaker;
    std::string display_name;

    QV_FIELDS(SpeakerName, QV_FIELD(meeting_id), QV_FIELD(speaker), QV_FIELD(display_name))
};

// The row of speaker_overrides without its time column.
struct SpeakerOverride {
    std::string transcript_id;
    std::string meeting_id;
    std::string speaker;
    std::optional<std::string> original_speaker;

    QV_FIELDS(SpeakerOverride, QV_FIELD(transcript_id), QV_FIELD(meeting_id), QV_FIELD(speaker),
              QV_FIELD(original_speaker))
};

// One line of a time range shown before a speaker reassignment.
struct SpeakerRangePreviewRow {
    std::string id;
    std::string transcript;
    std::optional<double> audio_start_time;
    std::optional<double> audio_end_time;
    std::optional<std::string> speaker;  // the override when one exists

    QV_FIELDS(SpeakerRangePreviewRow, QV_FIELD(id), QV_FIELD(transcript), QV_FIELD(audio_start_time),
              QV_FIELD(audio_end_time), QV_FIELD(speaker))
};

inline Json to_json(const SpeakerName& name) { return fields::to_json(name); }
inline Json to_json(const SpeakerOverride& override_row) { return fields::to_json(override_row); }
inline Json to_json(const SpeakerRangePreviewRow& row) { return fields::to_json(row); }

}  // namespace qv::database::repositories::speaker_override
