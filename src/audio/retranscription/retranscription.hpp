#pragma once
// Enhance: a saved meeting is transcribed again from its audio file with the engine, model and
// language the user chose, and its transcript rows are replaced in one transaction, keeping the
// speaker corrections (replace.hpp). Every failure before that transaction, and a refused
// replacement, leaves the database, transcripts.json and metadata.json as they were.
//
// One job at a time: start_retranscription_command claims RETRANSCRIPTION_IN_PROGRESS itself (a
// second start is refused with "Retranscription already in progress"), clears
// RETRANSCRIPTION_CANCELLED and starts the task, which clears RETRANSCRIPTION_IN_PROGRESS on every
// way out, after its final event. The task holds the engine lifecycle lock for the run and asks for
// the model unload after it. Cancellation is cooperative: the run looks at RETRANSCRIPTION_CANCELLED
// before decoding, conversion and detection, in the detection's progress reports, before each segment
// and before saving; once saving has begun a cancel changes nothing.
//
// The folder read and rewritten is the one the meetings row names, never one the caller passes, and
// only when it lies directly inside one of the recordings folders: checked before the run reads the
// audio and again right before it writes transcripts.json and metadata.json.
//
// Events: "retranscription-progress" {meeting_id, stage, progress_percentage, message}, and one final
// "retranscription-complete" {duration_seconds, language, meeting_id, segments_count} or
// "retranscription-error" {meeting_id, error}.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/import/services.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

namespace qv::audio::retranscription {

inline constexpr const char* RETRANSCRIPTION_LOG_TARGET = "app_lib::audio::retranscription";

// The user asked the running job to stop; keeps its value until the next start clears it.
inline std::atomic<bool> RETRANSCRIPTION_CANCELLED{false};

inline constexpr const char* NO_FOLDER_MESSAGE = "This meeting has no recording folder.";
inline constexpr const char* FALLBACK_AUDIO_FILE = "audio.mp4";
inline constexpr const char* METADATA_SOURCE = "retranscription";

// The batch jobs share one services object (events, database, engine slots, seams of the tests).
using RetranscriptionServices = import::ImportServices;

struct RetranscriptionArgs {
    std::string meeting_id;
    std::string meeting_folder_path;  // accepted from the page and not used
    std::optional<std::string> language;
    std::optional<std::string> model;
    std::optional<std::string> provider;  // an engine id; none or an unknown one: the first engine
};

struct RetranscriptionResult {
    std::string meeting_id;
    std::size_t segments_count = 0;
    double duration_seconds = 0;
    std::optional<std::string> language;
};
// The "retranscription-complete" payload: keys in byte order, a non-finite duration as null.
Json complete_payload(const RetranscriptionResult& result);

// The commands' bodies. start answers {"meeting_id", "message": "Retranscription started"}.
expected<Json, std::string> start_retranscription_command(
    const std::shared_ptr<RetranscriptionServices>& services, RetranscriptionArgs args);
expected<void, std::string> cancel_retranscription_command();
bool is_retranscription_in_progress_command();

// The task body (runs to its final event; RETRANSCRIPTION_IN_PROGRESS must already be claimed).
void start_retranscription(const RetranscriptionServices& services, const RetranscriptionArgs& args);
expected<RetranscriptionResult, std::string> run_retranscription(const RetranscriptionServices& services,
                                                                 const RetranscriptionArgs& args);

// The meeting's audio file: the usual names in their order (the extension in any ASCII case), then
// the first file of the folder with an audio extension; "No audio file found in: {}" otherwise.
expected<std::filesystem::path, std::string> find_audio_file(const std::filesystem::path& folder);
// The first of `names` in the folder, each matched exactly or with its extension's ASCII case
// ignored; `listing`, when given, receives the folder's entries.
std::optional<std::filesystem::path> find_named_audio_file(
    const std::filesystem::path& folder, std::span<const char* const> names,
    std::vector<std::filesystem::path>* listing = nullptr);

// The Whisper engine of the services with `model` loaded (none: the configured model), loading it
// after a fresh discovery when another or none is loaded.
expected<std::shared_ptr<transcription::WhisperRecognizer>, std::string> get_or_init_whisper(
    const RetranscriptionServices& services, const std::optional<std::string>& model);

// Rewrites metadata.json after a run under METADATA_WRITE_LOCK: an object gets the new duration,
// retranscribed_at, status and transcript file and loses detected_summary_language; other JSON is
// written back unchanged; a missing file is created with source "retranscription".
expected<void, std::string> write_retranscription_metadata(const std::filesystem::path& folder,
                                                           const std::string& meeting_id,
                                                           double duration_seconds,
                                                           const std::string& audio_file);

}  // namespace qv::audio::retranscription
