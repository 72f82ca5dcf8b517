#pragma once
// The records of the deep-transcript queries: a timed live line as the deep pass reads it, and the
// per-meeting state of the pass. Each declares its fields once (util/fields.hpp), keyed by column.
#include <optional>
#include <string>

#include "database/columns.hpp"
#include "util/json.hpp"

namespace qv::database::repositories::deep_transcript {

struct LiveLine {
    std::string id;
    double audio_start_time = 0.0;
    double audio_end_time = 0.0;
    std::string transcript;
    std::optional<std::string> speaker;  // the override when one exists, else the machine's label
    std::optional<std::string> source;   // the machine's label up to its first colon

    QV_FIELDS(LiveLine, QV_FIELD(id), QV_FIELD(audio_start_time), QV_FIELD(audio_end_time),
              QV_FIELD(transcript), QV_FIELD(speaker), QV_FIELD(source))
};

// The row of deep_transcript_runs without its two time columns.
struct DeepTranscriptRun {
    std::string meeting_id;
    std::string engine;
    std::string status;
    double covered_seconds = 0.0;
    double total_seconds = 0.0;
    std::optional<std::string> error;

    QV_FIELDS(DeepTranscriptRun, QV_FIELD(meeting_id), QV_FIELD(engine), QV_FIELD(status),
              QV_FIELD(covered_seconds), QV_FIELD(total_seconds), QV_FIELD(error))
};

// The run as the UI receives it: the row's columns as keys, absent values and non-finite numbers null.
inline Json to_json(const DeepTranscriptRun& run) { return fields::to_json(run); }

}  // namespace qv::database::repositories::deep_transcript
