/*
 * Moves a recording's audio from the pipeline's channel into checkpoints on a background task, and
 * at the stop turns them into the final audio with transcripts and metadata beside it. Starting
 * prepares the folder first, because the task takes its checkpoint writer when it is spawned.
 * Problems met while recording do not stop the task: they are logged, kept, and returned by the
 * final save. That save joins the task before it touches the writer, and it removes checkpoints
 * only as its last step, so an early return leaves them on disk.
 */
#include "audio/recording/recording_saver.hpp"

#include <system_error>

#include "audio/recording/file_write.hpp"
#include "audio/recording/recordings_folder.hpp"
#include "util/log.hpp"

namespace fs = std::filesystem;

namespace qv::audio::recording {
namespace {

constexpr std::string_view TARGET = "app_lib::audio::recording_saver";

using TaskResult = expected<void, std::string>;

// Runs until the channel closes and keeps receiving after a failure, so later chunks still get
// their chance. One failed chunk is enough to make the final result an error, even when every
// chunk after it is added.
TaskResult accumulate(bool save_audio, std::shared_ptr<LockedCheckpointWriter> writer,
                      SaverAudioChannel audio, StorageErrorCallback on_storage_error) {
    log::info(TARGET, "Recording saver accumulation task started (save_audio: {})", save_audio);
    bool failed = false;
    bool disk_full = false;  // told once per time the disk fills, not for every chunk after
    int failures = 0;        // checkpoint attempts failed in a row, for another reason than a full disk
    while (auto chunk = audio.recv()) {
        // With saving off the chunks are still received and dropped, so the channel is drained
        // until it closes.
        if (!save_audio) continue;
        if (!writer) {
            log::error(TARGET, "Incremental saver not available while accumulating");
            failed = true;
            continue;
        }
        // Held to the end of this pass, the callbacks included: a storage callback must not try to
        // take this lock itself.
        std::lock_guard lock(writer->mu);
        auto added = writer->writer.add_chunk(std::move(*chunk));
        const bool full = writer->writer.disk_full();
        if (!added) {
            failed = true;
            // `disk_full` still holds the state after the previous chunk here. Failures on a disk
            // that stays full are therefore logged once, while failures for another reason are
            // logged each time.
            if (!disk_full || !full)
                log::error(TARGET, "Failed to add chunk to incremental saver: {}", added.error());
            if (full && !disk_full && on_storage_error) on_storage_error(DISK_FULL_MESSAGE);
            // Told once per run of failures; a checkpoint that succeeds ends the run.
            if (!full && ++failures == CHECKPOINT_FAILURES_TOLD && on_storage_error)
                on_storage_error(CHECKPOINTS_FAILING_MESSAGE);
        } else {
            // Failures on a full disk neither add to this count nor reset it. With a limit of 2,
            // the second other failure in a row tells the user, the third stays quiet, and a
            // success makes the next run start from 0.
            failures = 0;
        }
        // Updated after successes too, so a disk that gets room and fills again is reported again:
        // failures with full, full, then a success with room, then full give two messages.
        disk_full = full;
    }
    log::info(TARGET, "Recording saver accumulation task ended");
    if (failed) return unexpected(std::string("Audio checkpoint write failed"));
    return {};
}

}  // namespace

RecordingSaver::RecordingSaver(RecordingSaverOptions options) : options_(std::move(options)) {
    // Calling an empty std::function throws, so the default is put in here and
    // initialize_meeting_folder can call it unchecked.
    if (!options_.recordings_root) options_.recordings_root = get_default_recordings_folder;
}

RecordingSaver::~RecordingSaver() {
    // A task whose channel is still open runs on by itself until the pipeline lets go of it.
    if (accumulation_task_.joinable()) accumulation_task_.detach();
}

void RecordingSaver::start_accumulation(bool save_audio, SaverAudioChannel audio) {
    if (save_audio)
        log::info(TARGET, "Initializing incremental audio saver for recording (auto-save ENABLED)");
    else
        log::info(TARGET, "Starting recording without audio saving (auto-save DISABLED - transcripts only)");
    // A failure here does not keep the task from starting. It is stored, and stop_and_save returns
    // an error for it once the task has been joined.
    if (meeting_name_) {
        if (auto ready = initialize_meeting_folder(*meeting_name_, save_audio); !ready) {
            log::error(TARGET, "Failed to initialize meeting folder: {}", ready.error());
            storage_init_failed_ = true;
            storage_init_error_ = ready.error();
        } else if (save_audio) {
            log::info(TARGET, "Successfully initialized meeting folder with checkpoints");
        } else {
            log::info(TARGET, "Successfully initialized meeting folder (transcripts only)");
        }
    }
    if (accumulation_task_.joinable()) accumulation_task_.detach();
    // A promise cannot be copied; held through a shared pointer, it leaves the lambda copyable.
    auto promise = std::make_shared<std::promise<TaskResult>>();
    accumulation_result_ = promise->get_future();
    // The lambda captures no `this`, only its own handles to the writer, channel and callback, so
    // a detached task can outlive the saver.
    accumulation_task_ = rt::spawn(
        "recording-saver-accumulation",
        [promise, save_audio, writer = incremental_saver_, audio, on_error = on_storage_error_]() mutable {
            try {
                promise->set_value(accumulate(save_audio, std::move(writer), audio, std::move(on_error)));
            } catch (...) {
                // Handed to the future, the exception reaches stop_and_save, which turns it into
                // an error text, instead of leaving the task.
                promise->set_exception(std::current_exception());
            }
        });
}

expected<void, std::string> RecordingSaver::initialize_meeting_folder(const std::string& meeting_name,
                                                                      bool save_audio) {
    auto folder = create_meeting_folder(options_.recordings_root(), meeting_name, save_audio, options_.clock);
    if (!folder) return unexpected(folder.error());
    if (save_audio) {
        auto writer = IncrementalAudioSaver::create(*folder, RECORDING_SAMPLE_RATE, options_.limits);
        if (!writer) return unexpected(writer.error());
        // Set before the metadata is written: if that write fails, the task still gets this writer
        // and makes checkpoints, although the start counts as failed.
        incremental_saver_ = std::make_shared<LockedCheckpointWriter>(std::move(*writer));
        log::info(TARGET, "✅ Incremental audio saver initialized for meeting: {}", meeting_name);
    } else {
        log::info(TARGET, "⚠️  Skipped incremental audio saver (auto-save disabled)");
    }
    MeetingMetadata metadata;
    metadata.meeting_name = meeting_name;
    metadata.created_at = rfc3339(options_.clock.now());
    metadata.audio_file = save_audio ? FINAL_AUDIO : "";
    if (auto written = write_metadata(*folder, metadata); !written) return written;
    // Folder and metadata are set together and only after the file is written, so a known folder
    // implies that metadata_ has a value. complete_metadata relies on this.
    meeting_folder_ = *folder;
    metadata_ = std::move(metadata);
    return {};
}

// Does nothing until the meeting folder is initialized, so call it after start_accumulation. If
// the write fails, the devices stay in memory and go out with the completed metadata.
void RecordingSaver::set_device_info(std::optional<std::string> microphone,
                                     std::optional<std::string> system_audio) {
    if (!metadata_) return;
    metadata_->devices.microphone = std::move(microphone);
    metadata_->devices.system_audio = std::move(system_audio);
    if (meeting_folder_) {
        if (auto written = write_metadata(*meeting_folder_, *metadata_); !written)
            log::warn(TARGET, "Failed to update metadata with device info: {}", written.error());
    }
}

expected<void, std::string> RecordingSaver::write_transcripts_json(const fs::path& folder) {
    // The same lock object goes to each transcript sink, so listeners and the final save can take
    // turns on the file.
    std::lock_guard write(*transcript_write_lock_);
    return write_transcript_snapshot(folder, *transcript_segments_);
}

// Returns a copy made under the lock, so the caller can walk it while listeners go on adding
// lines.
std::vector<TranscriptSegment> RecordingSaver::get_transcript_segments() const {
    std::lock_guard lock(transcript_segments_->mu);
    return transcript_segments_->segments;
}

// Take the sink after start_accumulation; before that the folder it is given is still empty.
TranscriptSink RecordingSaver::transcript_sink() const {
    return TranscriptSink(meeting_folder_, transcript_segments_, transcript_write_lock_);
}

expected<void, std::string> RecordingSaver::complete_metadata(const fs::path& folder,
                                                              std::optional<double> duration) {
    MeetingMetadata completed = *metadata_;
    completed.status = "completed";
    completed.completed_at = rfc3339(options_.clock.now());
    completed.duration_seconds = duration;
    // A given duration wins. Without one, a last segment ending at 12.5 gives 12.5 seconds, and
    // with no segments the duration stays absent.
    if (!completed.duration_seconds) {
        auto segments = get_transcript_segments();
        if (!segments.empty()) completed.duration_seconds = segments.back().audio_end_time;
    }
    if (auto written = write_metadata(folder, completed); !written) {
        log::error(TARGET, "❌ Failed to update metadata to completed: {}", written.error());
        return unexpected(fmt::format("Failed to update metadata: {}", written.error()));
    }
    log::info(TARGET, "✅ Metadata updated with duration: {}s",
              completed.duration_seconds ? fmt::format("Some({})", *completed.duration_seconds) : "None");
    return {};
}

expected<std::optional<std::string>, std::string> RecordingSaver::stop_and_save(
    qv::shell::EventEmitter& events, std::optional<double> duration, bool retain_checkpoints) {
    log::info(TARGET, "Stopping recording saver");
    std::optional<std::string> accumulation_error;
    if (accumulation_task_.joinable()) {
        // Waits until the channel is closed and its chunks are handled, so finalize sees all the
        // audio. The channel must be closed by then, or this blocks.
        accumulation_task_.join();
        try {
            if (auto r = accumulation_result_.get(); !r) accumulation_error = r.error();
        } catch (...) {
            accumulation_error = "Audio checkpoint writer failed";
        }
    }
    if (storage_init_failed_ || !meeting_folder_)
        return unexpected(std::string("Recording storage could not be initialized"));
    const fs::path folder = *meeting_folder_;

    // Past the check above, a missing writer means that saving was off: a writer that could not be
    // created has already returned as a storage failure.
    if (!incremental_saver_) {
        if (accumulation_error) return unexpected(*accumulation_error);
        if (!write_transcripts_json(folder)) return unexpected(std::string("Final transcript save failed"));
        log::info(
            TARGET,
            "⚠️  No audio saver initialized (auto-save was disabled) - skipping audio finalization");
        log::info(TARGET, "✅ Transcripts and metadata already saved incrementally");
        // Even without audio the meeting is finished: its metadata says so.
        if (auto completed = complete_metadata(folder, duration); !completed)
            return unexpected(completed.error());
        // Success without a path; no "recording-saved" event is sent in this case.
        return std::optional<std::string>{};
    }

    expected<fs::path, std::string> final_path = unexpected(std::string());
    {
        std::lock_guard lock(incremental_saver_->mu);
        final_path = incremental_saver_->writer.finalize();
    }
    if (!final_path) {
        log::error(TARGET, "❌ Failed to finalize incremental saver: {}", final_path.error());
        return unexpected(fmt::format("Failed to finalize audio: {}", final_path.error()));
    }
    log::info(TARGET, "✅ Successfully finalized audio: {}", final_path->string());

    if (auto written = write_transcripts_json(folder); !written) {
        log::error(TARGET, "❌ Failed to write final transcripts: {}", written.error());
        return unexpected(fmt::format("Failed to save transcripts: {}", written.error()));
    }
    const fs::path transcript_path = folder / TRANSCRIPTS_FILE;
    std::error_code ec;
    // With the error code form, a failed lookup counts as a missing file instead of throwing.
    if (fs::exists(transcript_path, ec)) {
        log::info(TARGET, "✅ Transcripts saved and verified at: {}", transcript_path.string());
    } else {
        log::error(TARGET, "❌ Transcript file was not created at: {}", transcript_path.string());
        return unexpected(std::string("Transcript file verification failed"));
    }

    if (auto completed = complete_metadata(folder, duration); !completed)
        return unexpected(completed.error());

    // Reported only now, so that the audio, transcripts and metadata that could be saved are on
    // disk. The event and the clean-up are skipped.
    if (accumulation_error) return unexpected(*accumulation_error);

    Json payload = Json::object();
    payload["audio_file"] = lossy_utf8(*final_path);
    payload["meeting_folder"] = lossy_utf8(folder);
    payload["meeting_name"] = meeting_name_ ? Json(*meeting_name_) : Json(nullptr);
    payload["transcript_file"] = lossy_utf8(transcript_path);
    // The files are already complete, so an event that cannot be sent does not fail the save.
    if (auto emitted = events.emit("recording-saved", payload); !emitted)
        log::warn(TARGET, "Failed to emit recording-saved event: {}", emitted.error());

    if (retain_checkpoints)
        log::info(TARGET,
                  "Final recording saved; checkpoints retained because transcription did not complete");
    else if (!cleanup_checkpoints(folder))
        log::warn(TARGET,
                  "Final recording saved; checkpoints retained because cleanup could not be verified");
    return std::optional<std::string>(lossy_utf8(*final_path));
}

}  // namespace qv::audio::recording
