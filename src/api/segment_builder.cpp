/*
 * Turns an engine's timed texts into transcript lines, one for each result and in the same order,
 * including results whose text is empty after trimming.
 */
#include "api/segment_builder.hpp"

#include "database/repositories/common.hpp"

namespace qv::api {

std::vector<database::repositories::TranscriptSegment> build_segments(
    const std::vector<EngineResult>& results) {
    namespace repos = database::repositories;
    std::vector<repos::TranscriptSegment> out;
    out.reserve(results.size());
    for (const auto& r : results) {
        repos::TranscriptSegment s;
        s.id = "transcript-" + repos::new_uuid_v4();
        s.text = std::string(repos::trim_unicode(r.text));
        s.timestamp = repos::now_text();
        // Milliseconds become seconds: 1500 and 4000 give 1.5 and 4.0, with a duration of 2.5.
        const double start = r.start_ms / 1000.0;
        const double end = r.end_ms / 1000.0;
        s.audio_start_time = start;
        s.audio_end_time = end;
        s.duration = end - start;
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace qv::api
