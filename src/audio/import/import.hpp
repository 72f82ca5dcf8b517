#pragma once
// The import of an audio file as a new meeting: a background job that creates the meeting folder,
// copies the file into it, decodes and converts it to 16 kHz mono, finds the speech, cuts overlong
// segments at quiet points, transcribes every segment with a registered local engine, and
// stores the meeting with its transcript rows (one transaction) and its transcripts.json and
// metadata.json.
//
// Only one import runs at a time: start_import_audio_command claims IMPORT_IN_PROGRESS itself (a
// second start is refused with "Import already in progress"), clears IMPORT_CANCELLED and starts the
// task, which clears IMPORT_IN_PROGRESS on every way out, after its final event. The task holds the
// engine lifecycle lock for the run and asks for the model unload after it. Cancellation is
// cooperative: the run looks at IMPORT_CANCELLED at fixed checkpoints (and speech detection at its
// progress reports) up to the "saving" 85 report; after that a cancel changes nothing.
//
// A run that fails or is cancelled after the meeting folder exists removes that folder again, so
// that no orphaned copy of the audio stays behind; a failed run leaves no database rows.
//
// Events: "import-progress" {stage, progress_percentage, message}, "import-warning" {warning,
// details} (no speech found), and one final "import-complete" {duration_seconds, meeting_id,
// segments_count, title} or "import-error" {error}.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audio/import/batch_core.hpp"
#include "audio/import/services.hpp"
#include "audio/recording/transcripts.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

namespace qv::audio::import {

inline constexpr const char* IMPORT_LOG_TARGET = "app_lib::audio::import";

// Both sequentially consistent. IMPORT_IN_PROGRESS: an import owns the feature. IMPORT_CANCELLED:
// the user asked the running import to stop; it keeps its value until the next start.
inline std::atomic<bool> IMPORT_IN_PROGRESS{false};
inline std::atomic<bool> IMPORT_CANCELLED{false};

inline constexpr const char* DEFAULT_COPY_EXTENSION = "mp4";
inline constexpr const char* METADATA_SOURCE = "import";

struct ImportArgs {
    std::string source_path;
    std::string title;
    std::optional<std::string> language;
    std::optional<std::string> model;
    std::optional<std::string> provider;  // an engine id; none or an unknown one: the first engine
};

struct ImportResult {
    std::string meeting_id;
    std::string title;
    std::size_t segments_count = 0;
    double duration_seconds = 0;
};
// The "import-complete" payload: keys in byte order, a non-finite duration as null.
Json complete_payload(const ImportResult& result);

// The commands' bodies. start answers {"message": "Import started"} once the task runs.
expected<Json, std::string> start_import_audio_command(const std::shared_ptr<ImportServices>& services,
                                                       ImportArgs args);
expected<void, std::string> cancel_import_command();
bool is_import_in_progress_command();

// The task body (runs to its final event; IMPORT_IN_PROGRESS must already be claimed by the caller).
void start_import(const ImportServices& services, const ImportArgs& args);
expected<ImportResult, std::string> run_import(const ImportServices& services, const ImportArgs& args);

// The model of the saved transcript settings for the engine that stores as `provider` ("whisper",
// "parakeet"; another text: the first engine), or that engine's batch default.
expected<std::string, std::string> get_configured_model(const ImportServices& services,
                                                        std::string_view provider);

// The meeting row and its transcript rows in one transaction; the rows as stored.
struct CreatedMeeting {
    std::string meeting_id;
    std::vector<recording::StoredTranscriptSegment> rows;
};
expected<CreatedMeeting, std::string> create_meeting_with_transcripts(
    const ImportServices& services, const std::string& title, const std::filesystem::path& folder,
    const std::vector<TranscribedPiece>& pieces);

// metadata.json of an imported meeting: pretty-printed, keys in byte order, via a temporary file.
expected<void, std::string> write_import_metadata(const std::filesystem::path& folder,
                                                  const std::string& meeting_id,
                                                  const std::string& meeting_name,
                                                  const std::string& audio_file, double duration_seconds,
                                                  const std::string& source);

}  // namespace qv::audio::import
