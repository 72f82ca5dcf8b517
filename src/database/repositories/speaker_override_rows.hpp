#pragma once
// The records of the speaker-override queries, three of which the UI receives as JSON.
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

    static expected<SpeakerName, DbError> from_row(const Row& row);
};

// The row of speaker_overrides without its time column.
struct SpeakerOverride {
    std::string transcript_id;
    std::string meeting_id;
    std::string speaker;
    std::optional<std::string> original_speaker;

    static expected<SpeakerOverride, DbError> from_row(const Row& row);
};

// One line of a time range shown before a speaker reassignment.
struct SpeakerRangePreviewRow {
    std::string id;
    std::string transcript;
    std::optional<double> audio_start_time;
    std::optional<double> audio_end_time;
    std::optional<std::string> speaker;  // the override when one exists

    static expected<SpeakerRangePreviewRow, DbError> from_row(const Row& row);
};

Json to_json(const SpeakerName& name);
Json to_json(const SpeakerOverride& override_row);
Json to_json(const SpeakerRangePreviewRow& row);

}  // namespace qv::database::repositories::speaker_override
