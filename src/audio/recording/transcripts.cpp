/*
 * Keeps a recording's transcript lines in memory and mirrors them to disk after each change. Event
 * payloads are parsed and matched to the session, then handed to the sink, which edits the shared
 * list and has the whole document written anew from a copy. Both writers, the live one and the one
 * for stored segments, build the full text first, write it to a temporary file and rename that
 * over the final one, so a failure before the rename leaves the earlier transcript in place.
 */
#include "audio/recording/transcripts.hpp"

#include "audio/recording/file_write.hpp"
#include "audio/recording/meeting_folder.hpp"
#include "util/log.hpp"

namespace fs = std::filesystem;

namespace qv::audio::recording {
namespace {

constexpr std::string_view TARGET = "app_lib::audio::recording_saver";

// transcripts.json: each line in its history form with the keys sorted and the confidence widened to
// 64 bits; the document's keys sorted too.
Json file_json(const TranscriptSegment& s) {
    Json j = fields::to_json(s);
    // Replaces the 32-bit form with the exact value of the float as a double: a confidence of 0.9f
    // is written as about 0.89999998, not 0.9. Assigning to an existing key would not restore any
    // order, so the sort comes after it.
    j["confidence"] = fields::write_value(static_cast<double>(s.confidence));
    return fields::sorted_keys(j);
}

std::string document(Json segments) {
    Json doc = Json::object();
    doc["last_updated"] = rfc3339(timefmt::now_utc());
    // The count has to be taken before the next line moves the array away.
    doc["total_segments"] = segments.size();
    doc["segments"] = std::move(segments);
    doc["version"] = "1.0";
    // The sort fixes the order whatever the order of assignment: last_updated, segments,
    // total_segments, version.
    return fields::sorted_keys(doc).dump(2);
}

}  // namespace

Json to_history_json(const TranscriptSegment& s) { return fields::to_json(s); }

expected<void, std::string> write_transcript_snapshot(const fs::path& folder, TranscriptHistory& history) {
    std::vector<TranscriptSegment> copy;
    {
        // Held just for the copy, so building the JSON and the slow file work below do not block
        // threads that read or change the list. This function takes the lock itself, so a caller
        // must not already hold it: the mutex is not recursive.
        std::lock_guard lock(history.mu);
        copy = history.segments;
    }
    log::info(TARGET, "Writing {} transcript segments to JSON", copy.size());
    std::string bytes;
    // An exception thrown while the text is built becomes an error return before any file is
    // touched.
    try {
        Json segments = Json::array();
        for (const auto& s : copy) segments.push_back(file_json(s));
        bytes = document(std::move(segments));
    } catch (const std::exception& e) {
        log::error(TARGET, "Failed to serialize transcripts to JSON: {}", e.what());
        return unexpected(fmt::format("JSON serialization failed: {}", e.what()));
    }
    const fs::path temp = folder / TRANSCRIPTS_TEMP;
    const fs::path final_path = folder / TRANSCRIPTS_FILE;
    if (auto written = write_synced(temp, bytes); !written) {
        log::error(TARGET, "Failed to write transcript temp file to {}: {}", temp.string(), written.error());
        return unexpected(fmt::format("Failed to write temp file: {}", written.error()));
    }
    std::error_code ec;
    // The error code overload does not throw; a failed check gives false and so counts as a
    // missing file.
    if (!fs::exists(temp, ec)) {
        log::error(TARGET, "Temp transcript file does not exist after write: {}", temp.string());
        return unexpected(std::string("Temp file verification failed"));
    }
    // Until this rename succeeds, transcripts.json still holds the previous snapshot.
    if (auto renamed = rename_synced(temp, final_path); !renamed) {
        log::error(TARGET, "Failed to rename transcript file from {} to {}: {}", temp.string(),
                   final_path.string(), renamed.error());
        return unexpected(fmt::format("Failed to rename transcript file: {}", renamed.error()));
    }
    log::info(TARGET, "✅ Successfully wrote transcripts.json with {} segments", copy.size());
    return {};
}

expected<void, std::string> TranscriptSink::add(TranscriptSegment segment) {
    // Held across both the change and the write, so snapshots reach the disk in the order of the
    // changes and an older one cannot replace a newer one.
    std::lock_guard write(*write_lock_);
    {
        // This inner scope must end before the snapshot is written, because
        // write_transcript_snapshot locks the same mutex again.
        std::lock_guard lock(history_->mu);
        auto& list = history_->segments;
        auto it = std::find_if(list.begin(), list.end(), [&](const TranscriptSegment& s) {
            return s.sequence_id == segment.sequence_id;
        });
        // A replaced line keeps its place: with ids 4, 5, 6 in the list, a second 5 overwrites the
        // middle entry, while a 3 arriving late goes to the end. The list is therefore not sorted
        // by id.
        if (it != list.end())
            *it = std::move(segment);
        else
            list.push_back(std::move(segment));
    }
    // Without a folder the history lives in memory only and the call succeeds. With one, a failed
    // write does not undo the change above, so the next successful snapshot includes it.
    if (!folder_) return {};
    return write_transcript_snapshot(*folder_, *history_);
}

expected<void, std::string> TranscriptSink::update_source(std::uint64_t sequence_id, std::string source) {
    std::lock_guard write(*write_lock_);
    {
        std::lock_guard lock(history_->mu);
        auto& list = history_->segments;
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const TranscriptSegment& s) { return s.sequence_id == sequence_id; });
        // Returns before the write as well, so an update that arrives ahead of its line is dropped
        // and not applied later.
        if (it == list.end()) return {};
        it->source = std::move(source);
    }
    if (!folder_) return {};
    return write_transcript_snapshot(*folder_, *history_);
}

std::vector<TranscriptSegment> TranscriptSink::history() const {
    // The copy is made under the lock, so the caller can walk the result while new lines arrive.
    std::lock_guard lock(history_->mu);
    return history_->segments;
}

void on_transcript_update(const Json& payload, std::string_view session_id, TranscriptSink* sink) {
    auto reader = json::RecordReader::open(
        payload, {"recording_session_id", "text", "timestamp", "source", "sequence_id", "confidence",
                  "audio_start_time", "audio_end_time", "duration"});
    if (!reader) return;
    auto session = reader->get<std::string>("recording_session_id");
    auto text = reader->get<std::string>("text");
    auto timestamp = reader->get<std::string>("timestamp");
    auto source = reader->get<std::string>("source");
    auto sequence = reader->get<std::uint64_t>("sequence_id");
    // A non-finite confidence travels as null; the line is kept with confidence 0.
    auto confidence = reader->get<std::optional<float>>("confidence");
    auto start = reader->get<double>("audio_start_time");
    auto end = reader->get<double>("audio_end_time");
    auto duration = reader->get<double>("duration");
    // The separate find tells a missing confidence key from a null one: null is accepted, but a
    // payload without the key is dropped like one lacking any other field.
    if (!session || !text || !timestamp || !source || !sequence || !reader->find("confidence") || !confidence ||
        !start || !end || !duration)
        return;
    if (*session != session_id || sink == nullptr) return;
    // The id is derived from the sequence number, so sequence 7 gives "seg_7" and a resent line
    // gets the same id as the one it replaces.
    TranscriptSegment segment{.id = fmt::format("seg_{}", *sequence),
                              .text = *text,
                              .audio_start_time = *start,
                              .audio_end_time = *end,
                              .duration = *duration,
                              .display_time = *timestamp,
                              .confidence = confidence->value_or(0.0f),
                              .sequence_id = *sequence,
                              .source = *source};
    if (!sink->add(std::move(segment))) log::error(TARGET, "Native transcript persistence failed");
}

void on_transcript_source_update(const Json& payload, std::string_view session_id, TranscriptSink* sink) {
    auto reader = json::RecordReader::open(payload, {"recording_session_id", "sequence_id", "source"});
    if (!reader) return;
    auto session = reader->get<std::string>("recording_session_id");
    auto sequence = reader->get<std::uint64_t>("sequence_id");
    auto source = reader->get<std::string>("source");
    // All three fields are required; here a source that is missing or of the wrong type drops the
    // update.
    if (!session || !sequence || !source) return;
    if (*session != session_id || sink == nullptr) return;
    if (!sink->update_source(*sequence, *source))
        log::error(TARGET, "Native transcript source persistence failed");
}

expected<void, std::string> write_transcripts_json(const fs::path& folder,
                                                   const std::vector<StoredTranscriptSegment>& segments) {
    std::string bytes;
    try {
        Json list = Json::array();
        std::uint64_t position = 0;
        for (const auto& s : segments) {
            Json j = fields::to_json(s);
            // Numbers run 0, 1, 2 in input order whatever the segments' own ids are, and the key
            // is added before sorting so that it lands in its sorted place.
            j["sequence_id"] = position++;
            list.push_back(fields::sorted_keys(j));
        }
        bytes = document(std::move(list));
    } catch (const std::exception& e) {
        return unexpected(std::string(e.what()));
    }
    const fs::path temp = folder / TRANSCRIPTS_TEMP;
    const fs::path final_path = folder / TRANSCRIPTS_FILE;
    // Errors from the write and the rename go back to the caller as they are, without the logging
    // and added prefixes of the live writer. Since both writers use the same temporary name, they
    // must not run on one folder at the same time.
    if (auto written = write_synced(temp, bytes); !written) return written;
    if (auto renamed = rename_synced(temp, final_path); !renamed) return renamed;
    log::info(TARGET, "Wrote transcripts.json with {} segments to {}", segments.size(), final_path.string());
    return {};
}

}  // namespace qv::audio::recording
