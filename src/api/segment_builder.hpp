#pragma once
// The segment builder: a recognition engine's timed texts turned into the data API's transcript
// lines, for the jobs that transcribe saved or imported audio.
#include <string>
#include <vector>

#include "database/repositories/records.hpp"

namespace qv::api {

// One engine result: its text and where it lies in the audio, in milliseconds.
struct EngineResult {
    std::string text;
    double start_ms = 0.0;
    double end_ms = 0.0;
};

// One line per result, in order: a new "transcript-" id, the text trimmed of white space, the time
// of building as its timestamp (RFC 3339, +00:00, taken anew for each line), the times in seconds
// with duration = end - start; no speaker and no translation.
std::vector<database::repositories::TranscriptSegment> build_segments(
    const std::vector<EngineResult>& results);

}  // namespace qv::api
