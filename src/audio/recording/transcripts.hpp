#pragma once
// The live transcript history of a recording and its mirror, transcripts.json.
//
// Locks: the write lock serialises every write of transcripts.json (listeners and the final
// save); the segments lock guards the list and is held only to change or copy it, never during
// file I/O. Order: write lock first, then segments lock.
//
// transcripts.json: two-space indented, keys in ascending byte order at every level, non-finite
// numbers written as null (so the file always parses), written via .transcripts.json.tmp.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.hpp"
#include "util/fields.hpp"
#include "util/json.hpp"

namespace qv::audio::recording {

inline constexpr const char* TRANSCRIPTS_FILE = "transcripts.json";
inline constexpr const char* TRANSCRIPTS_TEMP = ".transcripts.json.tmp";

// One line of the live history; at most one per sequence_id, in first-arrival order.
struct TranscriptSegment {
    std::string id;  // "seg_<sequence_id>"
    std::string text;
    double audio_start_time = 0;
    double audio_end_time = 0;
    double duration = 0;
    std::string display_time;
    float confidence = 0;
    std::uint64_t sequence_id = 0;
    std::optional<std::string> source;

    QV_FIELDS(TranscriptSegment, QV_FIELD(id), QV_FIELD(text), QV_FIELD(audio_start_time),
              QV_FIELD(audio_end_time), QV_FIELD(duration), QV_FIELD(display_time), QV_FIELD(confidence),
              QV_FIELD(sequence_id), QV_FIELD(source).omit_absent())
};

// The history as the UI query answers it: declaration order, confidence in its 32-bit form.
Json to_history_json(const TranscriptSegment& segment);

struct TranscriptHistory {
    std::mutex mu;  // the segments lock; guards `segments`
    std::vector<TranscriptSegment> segments;
};

// Writes the history to <folder>/transcripts.json. Callers hold the write lock.
expected<void, std::string> write_transcript_snapshot(const std::filesystem::path& folder,
                                                      TranscriptHistory& history);

// The live session's handle on the saver's history (shared list and write lock, plus the folder).
class TranscriptSink {
public:
    TranscriptSink(std::optional<std::filesystem::path> folder, std::shared_ptr<TranscriptHistory> history,
                   std::shared_ptr<std::mutex> write_lock)
        : folder_(std::move(folder)), history_(std::move(history)), write_lock_(std::move(write_lock)) {}

    // Inserts the line or replaces the one with its sequence_id in place; rewrites the file.
    expected<void, std::string> add(TranscriptSegment segment);
    // Changes the speaker of one line and rewrites the file; an unknown id changes and writes nothing.
    expected<void, std::string> update_source(std::uint64_t sequence_id, std::string source);
    std::vector<TranscriptSegment> history() const;

private:
    std::optional<std::filesystem::path> folder_;
    std::shared_ptr<TranscriptHistory> history_;
    std::shared_ptr<std::mutex> write_lock_;
};

// Listener bodies for "transcript-update" and "transcript-source-update": events of another
// session, unparseable payloads and a missing sink are ignored; failures are logged only.
void on_transcript_update(const Json& payload, std::string_view session_id, TranscriptSink* sink);
void on_transcript_source_update(const Json& payload, std::string_view session_id, TranscriptSink* sink);

// A segment of the data API, the input of the shared writer used by import and re-transcription.
struct StoredTranscriptSegment {
    std::string id;
    std::string text;
    std::string timestamp;
    std::optional<double> audio_start_time;
    std::optional<double> audio_end_time;
    std::optional<double> duration;

    QV_FIELDS(StoredTranscriptSegment, QV_FIELD(id), QV_FIELD(text), QV_FIELD(timestamp),
              QV_FIELD(audio_start_time), QV_FIELD(audio_end_time), QV_FIELD(duration))
};

// The shared writer: sequence_id is the position in `segments`; no lock is taken.
expected<void, std::string> write_transcripts_json(const std::filesystem::path& folder,
                                                   const std::vector<StoredTranscriptSegment>& segments);

}  // namespace qv::audio::recording
