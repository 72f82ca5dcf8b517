/*
 * Runs an audio import from the start command to its final event. start_import_audio_command
 * claims the in-progress flag and spawns start_import, which takes the batch lock, calls
 * run_import and turns its result into one closing event. run_import passes data through copy,
 * decode, resample, speech detection and transcription, then stores the meeting in the database
 * and writes its JSON files. Steps report errors as expected values, and the first error ends the
 * run, except that failures of the last two file writes are only logged. Cancellation travels
 * through the shared IMPORT_CANCELLED flag, which the steps poll between pieces of work.
 */
#include "audio/import/import.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <system_error>
#include <type_traits>

#include "audio/common.hpp"
#include "audio/import/batch_job.hpp"
#include "audio/recording/file_write.hpp"
#include "audio/recording/meeting_folder.hpp"
#include "audio/recording/recordings_folder.hpp"
#include "audio/transcription/providers.hpp"
#include "database/repositories/engine_choice.hpp"
#include "database/repositories/meeting.hpp"
#include "database/repositories/transcript.hpp"
#include "database/sqlite.hpp"
#include "rt/executor.hpp"
#include "util/log.hpp"
#include "util/private_folder.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace fs = std::filesystem;

namespace qv::audio::import {
namespace {

constexpr const char* TARGET = IMPORT_LOG_TARGET;
// A cancelled run ends like a failed one: this text becomes the error of the result and reaches
// the listener inside "import-error".
constexpr const char* CANCELLED = "Import cancelled";

// JSON has no form for NaN or infinity, so such a value is sent as null.
Json number_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

void emit(const ImportServices& services, const std::string& event, const Json& payload) {
    emit_event(services, event, payload);
}

// The main steps report 5, 10, 15, 20, 25, 30, 85, 90 and 100, with finer values between them. A
// new step has to pick a number that fits its place in the run, or the bar would jump back.
void emit_progress(const ImportServices& services, const char* stage, std::uint32_t percentage,
                   const std::string& message) {
    Json p = Json::object();
    p["stage"] = stage;
    p["progress_percentage"] = percentage;
    p["message"] = message;
    emit(services, "import-progress", p);
}

// A cancellation noticed after the run made its folder takes that folder (the run's own copy of the
// file, which the user asked to stop making) away again. Failures keep it: the audio copy stays on
// disk for the user, and only the database is left without rows.
unexpected<std::string> cancel_with_folder(const fs::path& folder) {
    // The error_code form does not throw on a file system error. A folder that can't be removed is
    // logged, and the caller still gets the cancellation as its result.
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) log::warn(TARGET, "Failed to remove import folder {}: {}", folder.string(), ec.message());
    return unexpected(std::string(CANCELLED));
}

// Keeps the source's extension with its case, so "talk.MP3" becomes "audio.MP3". A name with no
// extension, with a bare trailing dot or with an extension that is not valid UTF-8 gets the
// default and becomes "audio.mp4". The name is also written to metadata.json, which needs valid
// UTF-8.
std::string audio_copy_name(const fs::path& source) {
    std::string ext = source.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    if (ext.empty() || !text::valid_utf8(ext)) ext = DEFAULT_COPY_EXTENSION;
    return "audio." + ext;
}

constexpr ModelLoadTexts MODEL_LOAD_TEXTS{TARGET, "Model discovery error (continuing): {}",
                                          "Failed to load model '{wanted}': {error}"};

void log_vad_stats(const std::vector<vad::SpeechSegment>& segments, double duration_seconds) {
    log::info(TARGET, "VAD detected {} speech segments (redemption_time={}ms)", segments.size(),
              VAD_REDEMPTION_MS);
    // Leaving here keeps the average below from dividing by zero and the minimum from being logged
    // as infinity.
    if (segments.empty()) return;
    double total = 0, lo = INFINITY, hi = 0;
    for (const auto& s : segments) {
        const double len = s.end_ms - s.start_ms;
        total += len;
        lo = std::min(lo, len);
        hi = std::max(hi, len);
    }
    // Segment times are in milliseconds and the duration in seconds: 30000 ms of speech in a 120 s
    // file gives 30 / 120 * 100 = 25%. A zero, negative or NaN duration fails the test and gives
    // 0.
    const double share = duration_seconds > 0 ? total / 1000.0 / duration_seconds * 100.0 : 0.0;
    log::info(
        TARGET,
        "VAD segment stats: avg={:.0f}ms, min={:.0f}ms, max={:.0f}ms, total_speech={:.1f}s/{:.1f}s ({:.0f}%)",
        total / static_cast<double>(segments.size()), lo, hi, total / 1000.0, duration_seconds, share);
    // Only the first ten segments are listed, so a long recording doesn't flood the debug log; the
    // line after the loop gives the number left out.
    for (std::size_t i = 0; i < segments.size() && i < 10; ++i) {
        const auto& s = segments[i];
        log::debug(TARGET, "  Segment {}: {:.0f}ms-{:.0f}ms ({:.0f}ms, {} samples)", i, s.start_ms, s.end_ms,
                   s.end_ms - s.start_ms, s.samples.size());
    }
    if (segments.size() > 10) log::debug(TARGET, "  ... and {} more segments", segments.size() - 10);
}

std::string utc_now_text() { return recording::rfc3339(timefmt::now_utc()); }

}  // namespace

Json complete_payload(const ImportResult& result) {
    Json j = Json::object();
    j["duration_seconds"] = number_or_null(result.duration_seconds);
    j["meeting_id"] = result.meeting_id;
    j["segments_count"] = result.segments_count;
    j["title"] = result.title;
    return j;
}

// Resolves the engine first, because the saved choice only counts if its provider belongs to that
// engine. With no saved choice, or one made for another engine, the answer is the engine's batch
// default, so a model name is not handed to an engine it wasn't chosen for. A missing app state, a
// missing engine and a failed query are errors, not reasons to use the default.
expected<std::string, std::string> get_configured_model(const ImportServices& services,
                                                        std::string_view provider) {
    auto state = services.app_state ? services.app_state() : nullptr;
    if (!state) return unexpected(std::string("App state not available"));
    const transcription::EngineDescriptor* engine = nullptr;
    if (services.engines) {
        engine = services.engines->find_stored(provider);
        // A provider text that matches no stored name falls back to the engine picked when a job
        // names none.
        if (!engine) engine = services.engines->for_job(std::nullopt);
    }
    if (!engine) return unexpected(std::string("No local speech recognition engine is available"));
    auto choice = read_engine_choice(*state, "Failed to query config: ");
    if (!choice) return unexpected(std::move(choice).error());
    if (!*choice) return engine->batch_default_model;
    // Example: if the saved choice belongs to engine A and the job resolved to engine B, B's
    // default is returned and A's model is ignored.
    return engine->stores((*choice)->provider) ? (*choice)->model : engine->batch_default_model;
}

expected<CreatedMeeting, std::string> create_meeting_with_transcripts(
    const ImportServices& services, const std::string& title, const fs::path& folder,
    const std::vector<TranscribedPiece>& pieces) {
    CreatedMeeting created;
    // The rows are built once and returned after the commit, so transcripts.json is later written
    // from the same ids, texts and times that went into the database.
    created.rows = stored_rows_of(pieces);
    auto state = services.app_state ? services.app_state() : nullptr;
    if (!state) return unexpected(std::string("App state not available"));
    const std::string folder_text = recording::lossy_utf8(folder);
    created.meeting_id = "meeting-" + recording::new_uuid_v4();
    const std::string now = utc_now_text();

    // The connection is declared before the transaction that borrows it, so on each return the
    // transaction is destroyed first. Swapping the two would leave the transaction with a
    // connection that is already gone.
    auto conn = state->db_manager.pool().acquire();
    if (!conn) return unexpected("DB error: " + conn.error().to_string());
    auto tx = database::Transaction::begin(conn->get());
    if (!tx) return unexpected("Failed to start transaction: " + tx.error().to_string());
    // The meeting goes in before its transcript lines, which refer to it by this id.
    if (auto done = database::repositories::meeting::MeetingsRepository::insert_meeting(
            tx->connection(), created.meeting_id, title, now, folder_text);
        !done)
        return unexpected("Failed to create meeting: " + done.error().to_string());
    for (const auto& row : created.rows) {
        const database::repositories::transcript::StoredLine line{
            row.id,       row.text,    row.timestamp, row.audio_start_time, row.audio_end_time,
            row.duration, std::nullopt};
        if (auto done = database::repositories::transcript::TranscriptsRepository::insert_line(
                tx->connection(), created.meeting_id, line);
            !done)
            return unexpected("Failed to insert transcript: " + done.error().to_string());
    }
    // Nothing counts as stored until this succeeds. The error returns above all leave before the
    // commit, so a meeting can't be kept with only some of its lines.
    if (auto committed = tx->commit(); !committed)
        return unexpected("Failed to commit transaction: " + committed.error().to_string());
    log::info(TARGET, "Created meeting '{}' with {} transcripts", created.meeting_id, created.rows.size());
    return created;
}

expected<void, std::string> write_import_metadata(const fs::path& folder, const std::string& meeting_id,
                                                  const std::string& meeting_name,
                                                  const std::string& audio_file, double duration_seconds,
                                                  const std::string& source) {
    // Taken once, so created_at and completed_at are equal; both tell when the metadata was
    // written, not when the audio was recorded.
    const std::string now = utc_now_text();
    // nlohmann::json keeps its keys sorted by byte order.
    nlohmann::json doc = nlohmann::json::object();
    doc["audio_file"] = audio_file;
    doc["completed_at"] = now;
    doc["created_at"] = now;
    doc["duration_seconds"] =
        std::isfinite(duration_seconds) ? nlohmann::json(duration_seconds) : nlohmann::json();
    doc["meeting_id"] = meeting_id;
    doc["meeting_name"] = meeting_name;
    doc["source"] = source;
    doc["status"] = "completed";
    doc["transcript_file"] = recording::TRANSCRIPTS_FILE;
    doc["version"] = "1.0";
    std::string bytes;
    try {
        // dump throws when a string is not valid UTF-8, which a title or file name could cause.
        // The exception becomes an error here, before the lock is taken or the disk touched.
        bytes = doc.dump(2);
    } catch (const std::exception& e) {
        return unexpected(std::string(e.what()));
    }
    const fs::path temp = folder / recording::METADATA_TEMP;
    // Held over both the write and the rename, because the temporary file has a fixed name:
    // another writer that takes this lock could otherwise replace its content between the two
    // steps.
    std::lock_guard hold(recording::METADATA_WRITE_LOCK);
    if (auto written = recording::write_synced(temp, bytes); !written) return written;
    if (auto renamed = recording::rename_synced(temp, folder / recording::METADATA_FILE); !renamed)
        return renamed;
    log::info(TARGET, "Wrote metadata.json to {}", folder.string());
    return {};
}

namespace {

// The job's own copy of the source, in its new meeting folder.
struct CopiedSource {
    fs::path folder;
    std::string copy_name;
    fs::path copy;
};

// Creates the meeting folder and puts the copy in it; the later steps read the copy and not the
// source, so the source is no longer needed once this returns. Both the bare copy name and the
// full path are returned, the name for the metadata and the path for decoding.
expected<CopiedSource, std::string> copy_into_meeting_folder(const ImportServices& services,
                                                             const ImportArgs& args, const fs::path& source) {
    emit_progress(services, "copying", 5, "Creating meeting folder...");
    // No folder exists yet, so there is nothing to remove and the plain cancellation error is
    // enough. After the folder is made, checkpoints go through cancel_with_folder instead.
    if (IMPORT_CANCELLED.load()) return unexpected(std::string(CANCELLED));
    const fs::path base = services.recordings_folder ? services.recordings_folder()
                                                     : recording::get_default_recordings_folder();
    auto made = recording::create_meeting_folder(base, args.title, false);
    if (!made) return unexpected(std::move(made).error());
    CopiedSource copied{*made, audio_copy_name(source), {}};
    copied.copy = copied.folder / copied.copy_name;

    emit_progress(services, "copying", 10, "Copying audio file...");
    // The lambda borrows source and copied by reference, so it has to finish before this call
    // returns.
    auto done = await_blocking(
        [&]() -> expected<void, std::string> {
            std::error_code err;
            fs::copy_file(source, copied.copy, fs::copy_options::overwrite_existing, err);
            if (err) return unexpected("Failed to copy audio file: " + err.message());
            (void)fsx::make_private_file(copied.copy);
            return {};
        },
        "Copy task join error");
    // Two layers of failure: the outer one means the blocking task itself broke, the inner one
    // holds the copy's own error. Both must be checked before the copy is used.
    if (!done) return unexpected(std::move(done).error());
    if (!*done) return unexpected(std::move(*done).error());
    log::info(TARGET, "Copied audio to: {}", copied.copy.string());
    return copied;
}

bool cancelled() { return IMPORT_CANCELLED.load(); }

// The speech of the copy and the file's duration.
struct ImportedSpeech {
    std::vector<vad::SpeechSegment> segments;
    double duration = 0;
};

// Takes the copy through decoding, conversion to 16 kHz mono and speech detection, each step
// feeding the next. The flag is checked before each step, so a cancel that arrives during decoding
// or conversion is acted on when that step has ended.
expected<ImportedSpeech, std::string> speech_of_copy(const ImportServices& services,
                                                     const CopiedSource& copied) {
    if (cancelled()) return cancel_with_folder(copied.folder);
    emit_progress(services, "decoding", 15, "Decoding audio file...");
    auto decoded = decode_file(
        services, copied.copy,
        [&](std::uint32_t p, const std::string& m) {
            emit_progress(services, "decoding", sub_step(15, p), m);
        },
        "Decode task join error");
    if (!decoded) return unexpected(std::move(decoded).error());
    log::info(TARGET, "Decoded audio: {:.2f}s, {}Hz, {} channels", decoded->duration_seconds,
              decoded->sample_rate, decoded->channels);
    // This is the length of the decoded audio, silence included, and not the sum of the speech
    // segments. It ends up in the metadata and in the final event.
    const double duration = decoded->duration_seconds;

    emit_progress(services, "resampling", 20, "Converting audio format...");
    if (cancelled()) return cancel_with_folder(copied.folder);
    auto samples = convert_to_16k_mono(
        *decoded,
        [&](std::uint32_t p, const std::string& m) {
            emit_progress(services, "resampling", sub_step(20, p), m);
        },
        "Resample task join error");
    if (!samples) return unexpected(std::move(samples).error());
    log::info(TARGET, "Converted to 16kHz mono format: {} samples", samples->size());

    emit_progress(services, "vad", 25, "Detecting speech segments...");
    if (cancelled()) return cancel_with_folder(copied.folder);
    // The callback's return value carries the cancel flag into the detector: true means go on,
    // false means stop. The samples are moved in and can't be used after this call.
    auto segments = find_speech(services, std::move(*samples), [&](std::uint32_t p, const std::string& m) {
        emit_progress(services, "vad", sub_step(25, p), m);
        return !IMPORT_CANCELLED.load();
    });
    if (!segments) return unexpected(std::move(segments).error());
    log_vad_stats(*segments, duration);
    return ImportedSpeech{std::move(*segments), duration};
}

// A silent file is not an error: the run goes on with no segments and still creates a meeting,
// with zero rows. This event tells the user why it is empty.
void warn_no_speech(const ImportServices& services) {
    log::warn(TARGET, "No speech detected in audio");
    Json w = Json::object();
    w["warning"] = "No speech detected in audio file";
    w["details"] =
        "The file was imported successfully, but VAD did not detect any speech. The meeting was created "
        "but "
        "contains no transcripts.";
    emit(services, "import-warning", w);
}

// The engine of the job's provider with its model; none is needed when there is no speech.
expected<BatchEngine, std::string> import_engine(const ImportServices& services, const ImportArgs& args,
                                                 bool has_speech) {
    // The empty engine must not reach transcribe_segment. It is returned only when there are no
    // speech segments, and it spares a silent file the model load and any error about a missing
    // engine.
    if (!has_speech) return BatchEngine{};
    // The job's model (verbatim, also when empty), else the saved settings' for the engine.
    const auto wanted =
        [&](const transcription::EngineDescriptor& engine) -> expected<std::string, std::string> {
        if (args.model) return *args.model;
        // Asks with the id of the engine that was resolved, not with args.provider, so a job that
        // fell back to another engine gets a model that fits that one.
        return get_configured_model(services, engine.id);
    };
    return batch_engine(services.engines, args.provider, wanted, MODEL_LOAD_TEXTS, false);
}

// Every segment long enough, transcribed in order; the pieces with text.
expected<std::vector<TranscribedPiece>, std::string> transcribe_pieces(
    const ImportServices& services, const ImportArgs& args, const BatchEngine& engine,
    const std::vector<vad::SpeechSegment>& work, const fs::path& folder) {
    std::vector<TranscribedPiece> pieces;
    double confidence_sum = 0;
    const std::size_t n = work.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Checked once per segment. A cancel during a transcription lets that segment finish and
        // takes effect at the next one, or in run_import after the last.
        if (cancelled()) return cancel_with_folder(folder);
        const auto& seg = work[i];
        const double seconds = (seg.end_ms - seg.start_ms) / 1000.0;
        // Spreads the loop over the range from 30 up to 80, counting segments already done: with
        // 10 segments the first reports 30, the fourth 30 + 3 / 10 * 50 = 45 and the last 75.
        const auto percent =
            30 + static_cast<std::uint32_t>(static_cast<float>(i) /
                                            static_cast<float>(std::max<std::size_t>(n, 1)) * 50.0f);
        emit_progress(
            services, "transcribing", percent,
            fmt::format("Transcribing segment {} of {} ({}s)...", i + 1, n, text::one_decimal(seconds)));
        // The report above comes first, so skipped segments still move the progress on.
        if (seg.samples.size() < MIN_TRANSCRIBED_SAMPLES) {
            log::debug(TARGET, "Skipping short segment {} with {} samples", i, seg.samples.size());
            continue;
        }
        auto recognized = transcribe_segment(engine, seg.samples, args.language, i);
        // One failed segment ends the whole import. Pieces gathered so far are dropped, and
        // nothing has been written to the database yet.
        if (!recognized) return unexpected(std::move(recognized).error());
        // Text of nothing but whitespace counts as empty and gives no row, so the number of pieces
        // can be lower than the number of segments.
        if (unicode::trim_unicode(recognized->text).empty()) {
            log::debug(TARGET, "Segment {}/{}: {}s — empty transcription", i + 1, n,
                       text::one_decimal(seconds));
            continue;
        }
        log::debug(TARGET, "Segment {}/{}: {}s, conf={:.2f}, text='{}'", i + 1, n, text::one_decimal(seconds),
                   recognized->confidence, unicode::cut_at_boundary(recognized->text, 80));
        // The text is moved out here, so the debug line that prints it has to stay above.
        pieces.push_back({std::move(recognized->text), seg.start_ms, seg.end_ms});
        confidence_sum += recognized->confidence;
    }
    // The average covers only the pieces kept, not the skipped or empty segments. With no pieces
    // it is logged as 0 instead of dividing by zero.
    log::info(TARGET, "Transcription complete: {} segments transcribed out of {}, avg confidence: {:.2f}",
              pieces.size(), n, pieces.empty() ? 0.0 : confidence_sum / static_cast<double>(pieces.size()));
    return pieces;
}

}  // namespace

// The steps run strictly in order on the calling thread's path, and each failed step returns at
// once. The caller must already hold the in-progress claim and the batch lock, since neither is
// taken here.
expected<ImportResult, std::string> run_import(const ImportServices& services, const ImportArgs& args) {
    const fs::path source(args.source_path);
    std::error_code ec;
    (void)fs::status(source, ec);
    if (ec) return unexpected("Source file not found: " + args.source_path);
    log::info(TARGET, "Starting import for '{}' from {} with language {}, model {}, provider {}", args.title,
              args.source_path, text::debug_opt(args.language), text::debug_opt(args.model),
              text::debug_opt(args.provider));

    auto copied = copy_into_meeting_folder(services, args, source);
    if (!copied) return unexpected(std::move(copied).error());
    const fs::path& folder = copied->folder;
    auto speech = speech_of_copy(services, *copied);
    if (!speech) return unexpected(std::move(speech).error());
    if (speech->segments.empty()) warn_no_speech(services);

    if (cancelled()) return cancel_with_folder(folder);
    emit_progress(services, "transcribing", 30, "Loading transcription engine...");
    // Whether there is speech has to be read before the next statement moves the segments away.
    // The duration in the same struct stays valid and is used again below.
    auto engine = import_engine(services, args, !speech->segments.empty());
    if (!engine) return unexpected(std::move(engine).error());
    std::vector<vad::SpeechSegment> work = split_long_segments(std::move(speech->segments));
    log::info(TARGET, "Processing {} segments (after splitting)", work.size());
    auto pieces = transcribe_pieces(services, args, *engine, work, folder);
    if (!pieces) return unexpected(std::move(pieces).error());

    // The last checkpoint. Past the commit below, removing the folder would leave a stored meeting
    // that points to a folder that is gone, so a later cancel is no longer looked at.
    if (cancelled()) return cancel_with_folder(folder);
    emit_progress(services, "saving", 85, "Creating meeting...");
    auto created = create_meeting_with_transcripts(services, args.title, folder, *pieces);
    if (!created) return unexpected(std::move(created).error());

    emit_progress(services, "saving", 90, "Writing transcript files...");
    // The meeting is already committed at this point, so a failure to write either JSON file is
    // logged as a warning and the import still succeeds.
    if (auto written = recording::write_transcripts_json(folder, created->rows); !written)
        log::warn(TARGET, "Failed to write transcripts.json: {}", written.error());
    if (auto written = write_import_metadata(folder, created->meeting_id, args.title, copied->copy_name,
                                             speech->duration, METADATA_SOURCE);
        !written)
        log::warn(TARGET, "Failed to write metadata.json: {}", written.error());

    emit_progress(services, "complete", 100, "Import complete");
    // The count is the number of stored rows, which is 0 for a file without speech.
    return ImportResult{created->meeting_id, args.title, created->rows.size(), speech->duration};
}

void start_import(const ImportServices& services, const ImportArgs& args) {
    // Every way out clears the flag the start command claimed, after the final event.
    struct ClearInProgress {
        ~ClearInProgress() { IMPORT_IN_PROGRESS.store(false); }
    } clear_in_progress;
    // A lock that can't be taken and an error from the run itself arrive in the same result, so
    // both end in the error branch below.
    const auto result = run_holding_batch_lock(services, args.provider, "Import task failed",
                                               [&] { return run_import(services, args); });
    // Called after success, failure and cancellation alike, and before the final event, so a
    // listener hears of the end only once the source has been released.
    if (services.release_source) services.release_source(args.source_path);
    if (result) {
        emit(services, "import-complete", complete_payload(*result));
    } else {
        Json e = Json::object();
        e["error"] = result.error();
        emit(services, "import-error", e);
        log::error(TARGET, "Import failed: {}", result.error());
    }
}

// Returns as soon as the task is spawned; the outcome of the import comes only through events.
expected<Json, std::string> start_import_audio_command(const std::shared_ptr<ImportServices>& services,
                                                       ImportArgs args) {
    // The claim is made here and not in the task, so a second call is refused at once, even if the
    // first task has not begun to run.
    if (auto claimed = claim_batch_job(IMPORT_IN_PROGRESS, IMPORT_CANCELLED, "Import already in progress");
        !claimed)
        return unexpected(std::move(claimed).error());
    // The task is detached and outlives this call, so it owns what it needs: a shared reference to
    // the services and its own arguments. Capturing by reference would leave it with dead objects.
    rt::spawn("audio-import", [services, args = std::move(args)] { start_import(*services, args); }).detach();
    Json started = Json::object();
    started["message"] = "Import started";
    return started;
}

// Only sets the request and returns without waiting; the run stops at its next checkpoint and
// reports through its final event. With no import running the caller gets an error.
expected<void, std::string> cancel_import_command() {
    return request_batch_cancel(IMPORT_IN_PROGRESS, IMPORT_CANCELLED, "No import in progress");
}

// Stays true after a cancel request until the task has sent its final event.
bool is_import_in_progress_command() { return IMPORT_IN_PROGRESS.load(); }

}  // namespace qv::audio::import
