/*
 * Runs the re-transcription of an existing meeting as a background job and reports it through
 * events. The start command claims the in-progress flag and spawns the task; the task decodes the
 * meeting's audio, finds speech, transcribes it piece by piece and replaces the stored rows in one
 * transaction. Then it rewrites the files in the meeting folder, where a failure is only logged,
 * as the database already holds the new rows. Cancelling sets a shared flag that the steps poll up
 * to the save. The in-progress flag is cleared after the final event.
 */
#include "audio/retranscription/retranscription.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <system_error>
#include <type_traits>

#include "audio/common.hpp"
#include "audio/engine_lifecycle_lock.hpp"
#include "audio/import/batch_core.hpp"
#include "audio/import/batch_job.hpp"
#include "audio/recording/file_write.hpp"
#include "audio/recording/meeting_folder.hpp"
#include "audio/recording/recordings_folder.hpp"
#include "audio/recording/transcripts.hpp"
#include "audio/retranscription/replace.hpp"
#include "audio/transcription/providers.hpp"
#include "database/repositories/common.hpp"
#include "database/repositories/engine_choice.hpp"
#include "database/sqlite.hpp"
#include "rt/executor.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace fs = std::filesystem;

namespace qv::audio::retranscription {
namespace {

constexpr const char* TARGET = RETRANSCRIPTION_LOG_TARGET;
constexpr const char* CANCELLED = "Retranscription cancelled";
using import::MIN_TRANSCRIBED_SAMPLES;
constexpr import::ModelLoadTexts MODEL_LOAD_TEXTS{TARGET,
                                                  "Error during model discovery (continuing anyway): {}",
                                                  "Failed to load {name} model '{wanted}': {error}"};

// The order is the priority: with both audio.mp4 and audio.wav in the folder, audio.mp4 is taken.
// The extensions must be lower case, since find_named_audio_file compares them with a lowered one.
constexpr std::array<const char*, 10> PROBED_NAMES = {"audio.mp4",  "audio.m4a", "audio.wav",     "audio.mp3",
                                                      "audio.flac", "audio.ogg", "recording.mp4", "audio.mkv",
                                                      "audio.webm", "audio.wma"};
// Tried only when no probed name matches. The entries are lower case and have no dot, which is the
// form find_audio_file brings an extension to. An audio.aac, for instance, is found through this
// list and not by name.
constexpr std::array<const char*, 10> SCANNED_EXTENSIONS = {"mp4", "m4a", "wav", "mp3",  "ogg",
                                                            "aac", "mkv", "wma", "flac", "webm"};

void emit(const RetranscriptionServices& services, const std::string& event, const Json& payload) {
    import::emit_event(services, event, payload);
}

// The marks of a run are 5 and 15 for decoding, 20 for the speech search, 25 for loading the
// engine, 80 and 90 for saving and 100 at the end, with transcription moving from 25 towards 80. A
// new stage needs a value between its neighbours, or the progress would jump back.
void emit_progress(const RetranscriptionServices& services, const std::string& meeting_id, const char* stage,
                   std::uint32_t percentage, const std::string& message) {
    Json p = Json::object();
    p["meeting_id"] = meeting_id;
    p["stage"] = stage;
    p["progress_percentage"] = percentage;
    p["message"] = message;
    emit(services, "retranscription-progress", p);
}

// Cancelling is cooperative: nothing is interrupted, and the run ends at the next place that asks
// here.
bool cancel_requested() { return RETRANSCRIPTION_CANCELLED.load(); }

// Changes only A to Z and leaves bytes above 127 alone, so UTF-8 names stay intact and the locale
// plays no part.
std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The stored transcript settings row: (provider, model), none when there is no row.
expected<std::optional<std::pair<std::string, std::string>>, std::string> stored_transcript_settings(
    const RetranscriptionServices& services) {
    // app_state may be an empty function or may return nothing; both end in the same error.
    auto state = services.app_state ? services.app_state() : nullptr;
    if (!state) {
        log::error(TARGET, "App state not available for transcript settings");
        return unexpected(std::string("App state not available"));
    }
    auto choice = import::read_engine_choice(*state, "Failed to query transcript config: ");
    if (!choice) return unexpected(std::move(choice).error());
    // An expected that holds an empty optional: the read worked but there is no row.
    // get_configured_model answers that with a default, whereas a failed read ends the job.
    if (!*choice) return std::optional<std::pair<std::string, std::string>>();
    return std::optional(std::pair(std::move((*choice)->provider), std::move((*choice)->model)));
}

// The model of the saved settings for `engine`, or the engine's batch default when none is saved. A
// setting of another engine refuses an engine that takes languages (the job's language choice needs
// that engine chosen) and gives the default of any other.
expected<std::string, std::string> get_configured_model(const RetranscriptionServices& services,
                                                        const transcription::EngineDescriptor& engine) {
    auto stored = stored_transcript_settings(services);
    if (!stored) return unexpected(std::move(stored).error());
    const bool languages = engine.capabilities.languages;
    if (!*stored) {
        if (languages)
            log::info(TARGET, "No transcript config found, using default model '{}'",
                      engine.batch_default_model);
        else
            log::warn(TARGET, "No transcript config found, using default {} model", engine.name);
        return engine.batch_default_model;
    }
    const auto& [provider, model] = **stored;
    // The saved model is used only if the saved provider belongs to this engine, because a model
    // name of another engine would mean nothing to it.
    if (engine.stores(provider)) return model;
    if (!languages) {
        log::warn(TARGET, "Configured provider is not {}, using default model", engine.name);
        return engine.batch_default_model;
    }
    log::error(TARGET, "Retranscription requires {} provider, but configured provider is: {}", engine.name,
               provider);
    return unexpected(fmt::format(
        "Retranscription requires {}. Current provider '{}' does not support retranscription with "
        "language selection.",
        engine.name, provider));
}

// Asks the services on each call, so the check before the file writes sees the folders as they are
// then and not as they were at the start of the run.
std::vector<fs::path> recordings_roots(const RetranscriptionServices& services) {
    if (services.recordings_roots) return services.recordings_roots();
    return {recording::get_default_recordings_folder()};
}

// The meeting's folder as its row names it, resolved, after the unreviewed check on the same
// connection; refused unless it is a meeting folder of the recordings folders.
expected<fs::path, std::string> check_meeting(const RetranscriptionServices& services,
                                              const std::string& meeting_id) {
    auto state = services.app_state ? services.app_state() : nullptr;
    if (!state) return unexpected(std::string("App state not available"));
    // A local of this function, so the run does not keep a connection through the long decoding
    // and transcription.
    auto conn = state->db_manager.pool().acquire();
    if (!conn) return unexpected(conn.error().to_string());
    // Done before any audio work, so a meeting with text corrections is refused at once and not
    // after minutes of transcription. save_rows repeats the check inside its transaction.
    if (auto unreviewed = ensure_unreviewed_transcript(**conn, meeting_id); !unreviewed)
        return unexpected(std::move(unreviewed).error());
    auto folder = database::repositories::meeting_folder_path(**conn, meeting_id);
    if (!folder) return unexpected(folder.error().to_string());
    if (!*folder || (*folder)->empty()) return unexpected(std::string(NO_FOLDER_MESSAGE));
    return recording::resolve_meeting_folder(**folder, recordings_roots(services));
}

// Checks and replaces in one transaction: either all new rows stand at the end or the old
// transcript does.
expected<void, std::string> save_rows(const RetranscriptionServices& services, const std::string& meeting_id,
                                      const std::vector<recording::StoredTranscriptSegment>& rows) {
    auto state = services.app_state ? services.app_state() : nullptr;
    if (!state) return unexpected(std::string("App state not available"));
    auto conn = state->db_manager.pool().acquire();
    if (!conn) return unexpected("DB error: " + conn.error().to_string());
    // Declared after conn and therefore destroyed before it, so a rollback still has its
    // connection.
    auto tx = database::Transaction::begin(conn->get());
    if (!tx) return unexpected("Failed to start transaction: " + tx.error().to_string());
    // A return before the commit drops the transaction, which rolls it back.
    if (auto unreviewed = ensure_unreviewed_transcript(tx->connection(), meeting_id); !unreviewed)
        return unreviewed;
    if (auto replaced = replace_transcript_keeping_speakers(*tx, meeting_id, rows); !replaced)
        return unexpected("Failed to save the enhanced transcript: " + replaced.error());
    if (auto committed = tx->commit(); !committed)
        return unexpected("Failed to commit transaction: " + committed.error().to_string());
    log::info(TARGET, "Updated {} transcripts for meeting {} in transaction", rows.size(), meeting_id);
    return {};
}

// Writes a temporary file in the same folder and renames it over metadata.json, so a failed write
// leaves the old file as it was. The temporary name is fixed; the caller must hold
// METADATA_WRITE_LOCK, or two writers would share that file.
expected<void, std::string> write_atomically(const fs::path& folder, const std::string& bytes) {
    const fs::path temp = folder / recording::METADATA_TEMP;
    if (auto written = recording::write_synced(temp, bytes); !written) return written;
    return recording::rename_synced(temp, folder / recording::METADATA_FILE);
}

}  // namespace

namespace {

// The engine of the job's provider with the job's model, else the configured one.
expected<import::BatchEngine, std::string> engine_with_model(const RetranscriptionServices& services,
                                                             const std::optional<std::string>& provider,
                                                             const std::optional<std::string>& model) {
    // Handed to batch_engine, which supplies the engine. A model named by the job wins without a
    // look at the settings, so the provider refusal in get_configured_model concerns only jobs
    // that name no model. It captures by reference and is valid only within this function.
    const auto wanted =
        [&](const transcription::EngineDescriptor& engine) -> expected<std::string, std::string> {
        if (model) return *model;
        return get_configured_model(services, engine);
    };
    return import::batch_engine(services.engines, provider, wanted, MODEL_LOAD_TEXTS, true);
}

}  // namespace

// Goes the same way as a job with the local Whisper provider, so an absent model falls back to the
// configured or default one.
expected<std::shared_ptr<transcription::WhisperRecognizer>, std::string> get_or_init_whisper(
    const RetranscriptionServices& services, const std::optional<std::string>& model) {
    auto ready = engine_with_model(services, std::string(providers::LOCAL_WHISPER), model);
    if (!ready) return unexpected(std::move(ready).error());
    // The cast gives null if the engine is of another class, and that becomes an error instead of
    // a null result for the caller.
    auto whisper = std::dynamic_pointer_cast<transcription::WhisperRecognizer>(ready->engine);
    if (!whisper) return unexpected(std::string("Whisper engine not initialized"));
    return whisper;
}

Json complete_payload(const RetranscriptionResult& result) {
    Json j = Json::object();
    // JSON has no NaN or infinity, so a duration that is not finite is sent as null.
    j["duration_seconds"] = std::isfinite(result.duration_seconds) ? Json(result.duration_seconds) : Json();
    j["language"] = result.language ? Json(*result.language) : Json();
    j["meeting_id"] = result.meeting_id;
    j["segments_count"] = result.segments_count;
    return j;
}

// Goes through the names in order and tries each one first as spelled, then against the folder
// listing with the extension's case ignored. An earlier name in another case thus wins over a
// later exact one: audio.MP4 comes before audio.wav. The names must have lower-case extensions.
// listing, if given, receives the folder's entries whether or not a name matched.
std::optional<fs::path> find_named_audio_file(const fs::path& folder, std::span<const char* const> names,
                                              std::vector<fs::path>* listing) {
    std::vector<fs::path> entries;
    std::error_code ec;
    // Entries that cannot be read end the listing early; an unlistable folder gives no entries.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    std::optional<fs::path> found;
    for (const char* name : names) {
        const fs::path exact = folder / name;
        std::error_code status_error;
        (void)fs::status(exact, status_error);
        if (!status_error) {
            found = exact;
            break;
        }
        // An import keeps the extension's case ("audio.M4A"): match it with the ASCII case ignored.
        const fs::path wanted(name);
        for (const auto& entry : entries) {
            const auto filename = entry.filename();
            // Only the extension is compared without case; the stem must match exactly, so
            // "Audio.m4a" is not taken for "audio.m4a". If two entries match, the one listed first
            // wins.
            if (filename.stem() == wanted.stem() &&
                ascii_lower(filename.extension().string()) == wanted.extension().string()) {
                found = entry;
                break;
            }
        }
        if (found) break;
    }
    if (listing) *listing = std::move(entries);
    return found;
}

// Falls back from the known names to the first listed entry with a known audio extension. The
// listing from the name search is used again, so the folder is read once. The order of a directory
// listing is unspecified, so with several such files the choice is not fixed.
expected<fs::path, std::string> find_audio_file(const fs::path& folder) {
    std::vector<fs::path> entries;
    if (auto named = find_named_audio_file(folder, PROBED_NAMES, &entries)) return *named;
    for (const auto& entry : entries) {
        // The extension may not be valid UTF-8, so it is converted before the Unicode lowering.
        // ".AAC" loses its dot, becomes "aac" and matches; an entry without an extension is
        // skipped before substr(1) could run on an empty string.
        std::string ext = text::lossy_utf8(entry.extension().string());
        if (ext.empty()) continue;
        ext = unicode::to_lower_unicode(std::string_view(ext).substr(1));
        if (std::find(SCANNED_EXTENSIONS.begin(), SCANNED_EXTENSIONS.end(), ext) != SCANNED_EXTENSIONS.end())
            return entry;
    }
    return unexpected(fmt::format("No audio file found in: {}", recording::lossy_utf8(folder)));
}

// Updates an existing metadata.json in place or creates a new one. In an existing object the keys
// not named here, such as created_at, keep their values; meeting_id and audio_file are written
// only into a new document.
expected<void, std::string> write_retranscription_metadata(const fs::path& folder,
                                                           const std::string& meeting_id,
                                                           double duration_seconds,
                                                           const std::string& audio_file) {
    const std::string now = recording::rfc3339(timefmt::now_utc());
    const nlohmann::json duration =
        std::isfinite(duration_seconds) ? nlohmann::json(duration_seconds) : nlohmann::json();
    const fs::path path = folder / recording::METADATA_FILE;
    // Held from the read to the rename, so that a summary-language save in between is not lost.
    std::lock_guard hold(recording::METADATA_WRITE_LOCK);
    std::error_code ec;
    const bool exists = fs::exists(path, ec);
    std::string bytes;
    try {
        if (exists) {
            std::ifstream in(path, std::ios::binary);
            // A file that exists but cannot be read ends in an error and is not replaced by a new
            // document, which would lose its other keys. A file that does not parse is left alone
            // in the same way.
            if (!in) return unexpected(fmt::format("Failed to read {}", recording::lossy_utf8(path)));
            std::stringstream buffer;
            buffer << in.rdbuf();
            if (in.bad()) return unexpected(fmt::format("Failed to read {}", recording::lossy_utf8(path)));
            const std::string original = buffer.str();
            auto read = qv::json::parse_strict(original);
            if (!read) return unexpected(std::move(read).error());
            nlohmann::json doc(*read);  // nlohmann::json sorts keys by bytes
            // Only an object can take keys; on an array or a plain value the string subscript
            // would throw.
            if (doc.is_object()) {
                doc["duration_seconds"] = duration;
                doc["retranscribed_at"] = now;
                doc["status"] = "completed";
                doc["transcript_file"] = recording::TRANSCRIPTS_FILE;
                doc.erase("detected_summary_language");
                bytes = doc.dump(2);
            } else {
                // Valid JSON that is not an object is written back byte for byte.
                bytes = original;
            }
        } else {
            // A new document takes the same moment for created_at, completed_at and
            // retranscribed_at, since the time is read once at the top.
            nlohmann::json doc = nlohmann::json::object();
            doc["audio_file"] = audio_file;
            doc["completed_at"] = now;
            doc["created_at"] = now;
            doc["duration_seconds"] = duration;
            doc["meeting_id"] = meeting_id;
            doc["retranscribed_at"] = now;
            doc["source"] = METADATA_SOURCE;
            doc["status"] = "completed";
            doc["transcript_file"] = recording::TRANSCRIPTS_FILE;
            doc["version"] = "1.0";
            bytes = doc.dump(2);
        }
    } catch (const std::exception& e) {
        return unexpected(std::string(e.what()));
    }
    if (auto written = write_atomically(folder, bytes); !written) return written;
    log::info(TARGET, "Wrote metadata.json to {}", recording::lossy_utf8(folder));
    return {};
}

namespace {

// The speech of the meeting's audio file and the file's duration.
struct MeetingSpeech {
    std::vector<vad::SpeechSegment> segments;
    double duration = 0;
};

// Decodes the file, converts it to 16 kHz mono and finds the speech in it. The cancel flag is read
// before each of the three steps, after the step's progress event, so a cancelled run may still
// announce a step that it does not begin.
expected<MeetingSpeech, std::string> speech_of_meeting(const RetranscriptionServices& services,
                                                       const std::string& id, const fs::path& audio_path) {
    emit_progress(services, id, "decoding", 5, "Decoding audio file...");
    if (cancel_requested()) return unexpected(std::string(CANCELLED));
    auto decoded = import::decode_file(services, audio_path, {}, "Decode task panicked");
    if (!decoded) return unexpected(std::move(decoded).error());
    const double duration = decoded->duration_seconds;
    log::info(TARGET, "Decoded audio: {:.2f}s, {}Hz, {} channels", duration, decoded->sample_rate,
              decoded->channels);

    emit_progress(services, id, "decoding", 15, "Converting audio format...");
    if (cancel_requested()) return unexpected(std::string(CANCELLED));
    auto samples = import::convert_to_16k_mono(*decoded, {}, "Resample task panicked");
    if (!samples) return unexpected(std::move(samples).error());

    emit_progress(services, id, "vad", 20, "Detecting speech segments...");
    if (cancel_requested()) return unexpected(std::string(CANCELLED));
    auto segments =
        import::find_speech(services, std::move(*samples), [&](std::uint32_t p, const std::string& message) {
            emit_progress(services, id, "vad", import::sub_step(20, p), message);
            return !cancel_requested();
        });
    if (!segments) return unexpected(std::move(segments).error());
    log::info(TARGET, "VAD detected {} speech segments", segments->size());
    // Silence is an error and not an empty result, so the run ends before an engine is loaded and
    // the stored transcript is kept.
    if (segments->empty()) {
        log::warn(TARGET, "No speech detected in audio");
        return unexpected(std::string("No speech detected in audio file"));
    }
    return MeetingSpeech{std::move(*segments), duration};
}

expected<import::BatchEngine, std::string> retranscription_engine(const RetranscriptionServices& services,
                                                                  const RetranscriptionArgs& args) {
    return engine_with_model(services, args.provider, args.model);
}

// Every segment long enough, transcribed in order; the pieces with text. A segment's samples go once
// it is transcribed.
expected<std::vector<import::TranscribedPiece>, std::string> transcribe_meeting_pieces(
    const RetranscriptionServices& services, const RetranscriptionArgs& args,
    const import::BatchEngine& engine, std::vector<vad::SpeechSegment>& work) {
    const std::string& id = args.meeting_id;
    std::vector<import::TranscribedPiece> pieces;
    double confidence_sum = 0;
    const std::size_t n = work.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Read once per segment: a cancel takes effect after the segment in progress, and the
        // pieces gathered so far are dropped.
        if (cancel_requested()) return unexpected(std::string(CANCELLED));
        auto& seg = work[i];
        // Spreads the segments over the 55 points from 25 to 80. With 4 segments, i = 2 gives 25 +
        // 27.5, cut to 52. With no segments the loop is not entered, so n is never 0 in the
        // division.
        const auto percent =
            25 + static_cast<std::uint32_t>(static_cast<float>(i) / static_cast<float>(n) * 55.0f);
        emit_progress(services, id, "transcribing", percent,
                      fmt::format("Transcribing segment {} of {} ({}s)...", i + 1, n,
                                  text::one_decimal((seg.end_ms - seg.start_ms) / 1000.0)));
        // Skipped after the progress event, so segments that are too short still count in "segment
        // i of n".
        if (seg.samples.size() < MIN_TRANSCRIBED_SAMPLES) continue;
        auto recognized = import::transcribe_segment(engine, seg.samples, args.language, i);
        // One failed segment ends the whole job. Going on would replace the stored transcript with
        // one that has a hole in it.
        if (!recognized) return unexpected(std::move(recognized).error());
        seg.samples = {};
        // Text of white space alone makes no row, and its confidence stays out of the sum.
        if (unicode::trim_unicode(recognized->text).empty()) continue;
        // Moves only the text out of the result, so the confidence can still be read on the next
        // line. The times are those of the segment, and the speaker vote later works with them.
        pieces.push_back({std::move(recognized->text), seg.start_ms, seg.end_ms});
        confidence_sum += recognized->confidence;
    }
    // The sum covers only the kept pieces, so it is divided by their number: 0.8 and 0.6 with a
    // third blank segment average 0.70. No pieces give 0 and not a division by zero.
    log::info(TARGET, "Retranscription produced {} segments, avg confidence: {:.2f}", pieces.size(),
              pieces.empty() ? 0.0 : confidence_sum / static_cast<double>(pieces.size()));
    return pieces;
}

}  // namespace

// The whole job from the checks to the files. Errors up to and including save_rows end the run
// with the old transcript in place; after the commit nothing makes it fail any more.
expected<RetranscriptionResult, std::string> run_retranscription(const RetranscriptionServices& services,
                                                                 const RetranscriptionArgs& args) {
    const std::string& id = args.meeting_id;
    // The folder to work in comes from the meeting's row and not from the arguments, so the audio
    // and the saved rows belong to the same meeting.
    auto folder_found = check_meeting(services, id);
    if (!folder_found) return unexpected(std::move(folder_found).error());
    const fs::path folder = std::move(*folder_found);
    auto audio = find_audio_file(folder);
    if (!audio) return unexpected(std::move(audio).error());
    const fs::path audio_path = std::move(*audio);
    log::info(TARGET, "Starting retranscription for meeting {} with language {}, model {}, provider {}", id,
              text::debug_opt(args.language), text::debug_opt(args.model), text::debug_opt(args.provider));

    auto speech = speech_of_meeting(services, id, audio_path);
    if (!speech) return unexpected(std::move(speech).error());
    const double duration = speech->duration;
    emit_progress(services, id, "transcribing", 25, "Loading transcription engine...");
    // Loaded only after speech was found, so a missing file or a silent recording fails without
    // the cost of loading a model.
    auto engine = retranscription_engine(services, args);
    if (!engine) return unexpected(std::move(engine).error());
    // Splitting comes before the transcription loop, so the count and the percentages there refer
    // to the split segments and not to those the detector reported.
    std::vector<vad::SpeechSegment> work = import::split_long_segments(std::move(speech->segments));
    auto pieces = transcribe_meeting_pieces(services, args, *engine, work);
    if (!pieces) return unexpected(std::move(pieces).error());

    // The last look at the cancel flag. A request that comes later no longer stops the run, which
    // then saves and completes.
    if (cancel_requested()) return unexpected(std::string(CANCELLED));
    emit_progress(services, id, "saving", 80, "Saving transcripts...");
    const auto rows = import::stored_rows_of(*pieces);
    // The replacement deletes the old rows before it inserts the new ones, so an empty list could
    // leave the meeting without a transcript. This can happen although speech was found, if the
    // segments were too short or gave only blank text.
    if (rows.empty())
        return unexpected(std::string("No speech was transcribed. The existing transcript was preserved."));
    if (auto saved = save_rows(services, id, rows); !saved) return unexpected(std::move(saved).error());

    emit_progress(services, id, "saving", 90, "Writing transcript files...");
    // The folder may have changed since the run began: it is checked again right before the writes.
    if (auto now = recording::resolve_meeting_folder(folder.string(), recordings_roots(services)); !now) {
        // From here on problems are only logged: the new rows are committed, and a failed job
        // would tell the user that the old transcript still stands.
        log::warn(TARGET, "Failed to write transcripts.json: {}", now.error());
    } else {
        if (auto written = recording::write_transcripts_json(*now, rows); !written)
            log::warn(TARGET, "Failed to write transcripts.json: {}", written.error());
        // A file name that is not valid UTF-8 could not be written as JSON and would cost the
        // whole metadata update, so the fallback name takes its place.
        const std::string name = audio_path.filename().string();
        if (auto written = write_retranscription_metadata(
                *now, id, duration, text::valid_utf8(name) ? name : FALLBACK_AUDIO_FILE);
            !written)
            log::warn(TARGET, "Failed to update metadata.json: {}", written.error());
    }

    emit_progress(services, id, "complete", 100, "Retranscription complete");
    // The language is the one requested, not a detected one; the count is that of the rows saved.
    return RetranscriptionResult{id, rows.size(), duration, args.language};
}

// The body of the background task. It turns the outcome into one final event, either
// retranscription-complete or retranscription-error. A cancelled run returns its cancel text as an
// error and so ends in the error event.
void start_retranscription(const RetranscriptionServices& services, const RetranscriptionArgs& args) {
    // Every way out clears the flag the start command claimed, after the final event.
    struct ClearInProgress {
        // A destructor, so the flag also falls on the early return and when an exception leaves
        // the function. If it stayed set, later starts would be refused.
        ~ClearInProgress() { RETRANSCRIPTION_IN_PROGRESS.store(false); }
    } clear_in_progress;
    // The run is handed over as a callable, so the checks and the database work inside it happen
    // within this call and not before it.
    const auto result = import::run_holding_batch_lock(services, args.provider, "Retranscription task failed",
                                                       [&] { return run_retranscription(services, args); });
    if (result) {
        emit(services, "retranscription-complete", complete_payload(*result));
        return;
    }
    log::error(TARGET, "Enhance (retranscription) failed for {}: {}", args.meeting_id, result.error());
    Json e = Json::object();
    e["meeting_id"] = args.meeting_id;
    e["error"] = result.error();
    emit(services, "retranscription-error", e);
    log::error(TARGET, "Retranscription failed: {}", result.error());
}

// Returns as soon as the task is spawned. The answer only says that the job has started; its
// result and later errors, such as a refused meeting, arrive as events.
expected<Json, std::string> start_retranscription_command(
    const std::shared_ptr<RetranscriptionServices>& services, RetranscriptionArgs args) {
    // Claimed here and not in the task, so a second start is refused in its own reply. From this
    // point the task has to clear the flag.
    if (auto claimed = import::claim_batch_job(RETRANSCRIPTION_IN_PROGRESS, RETRANSCRIPTION_CANCELLED,
                                               "Retranscription already in progress");
        !claimed)
        return unexpected(std::move(claimed).error());
    Json started = Json::object();
    // Copied before args is moved into the task below; afterwards the id would no longer be there
    // to read.
    started["meeting_id"] = args.meeting_id;
    started["message"] = "Retranscription started";
    // The detached task outlives this call, so it holds its own shared pointer to the services and
    // owns the arguments.
    rt::spawn("audio-retranscription", [services, args = std::move(args)] {
        start_retranscription(*services, args);
    }).detach();
    return started;
}

// Only makes the request and does not wait for the end. The job still sends its final event and
// keeps the in-progress flag until then.
expected<void, std::string> cancel_retranscription_command() {
    return import::request_batch_cancel(RETRANSCRIPTION_IN_PROGRESS, RETRANSCRIPTION_CANCELLED,
                                        "No retranscription in progress");
}

// True from the claim in the start command until the task has sent its final event, so it also
// covers the time before the first progress event.
bool is_retranscription_in_progress_command() { return RETRANSCRIPTION_IN_PROGRESS.load(); }

}  // namespace qv::audio::retranscription
