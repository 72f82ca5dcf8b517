#pragma once
// The records of the deep-transcript queries: a timed live line as the deep pass reads it, and the
// per-meeting state of the pass.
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

    static expected<LiveLine, DbError> from_row(const Row& row);
};

// The row of deep_transcript_runs without its two time columns.
struct DeepTranscriptRun {
    std::string meeting_id;
    std::string engine;
    std::string status;
    double covered_seconds = 0.0;
    double total_seconds = 0.0;
    std::optional<std::string> error;

    static expected<DeepTranscriptRun, DbError> from_row(const Row& row);
};

Json to_json(const DeepTranscriptRun& run);

}  // namespace qv::database::repositories::deep_transcript
