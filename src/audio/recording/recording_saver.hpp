#pragma once
// RecordingSaver: one per recording. It owns the meeting folder, its metadata, the live
// transcript history and the checkpoint writer.
//
//   set_meeting_name()      before capture starts (no name: no folder, history in memory only)
//   start_accumulation()    creates the folder and runs the task that turns the pipeline's
//                           48 kHz mono mix into checkpoints until the channel closes
//   set_device_info()       records the devices in metadata.json
//   stop_and_save()         after the pipeline closed the channel: final audio, transcripts,
//                           metadata "completed", "recording-saved", checkpoint clean-up
// Every failure keeps the checkpoints, so the recovery commands can rebuild the audio later.
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/recording/incremental_saver.hpp"
#include "audio/recording/meeting_folder.hpp"
#include "audio/recording/transcripts.hpp"
#include "rt/channel.hpp"
#include "rt/executor.hpp"
#include "shell/event_emitter.hpp"

namespace qv::audio::recording {

inline constexpr std::uint32_t RECORDING_SAMPLE_RATE = 48000;

// Audio from the pipeline: one vector of 48 kHz mono samples per chunk; closing ends the task.
using SaverAudioChannel = rt::Channel<std::vector<float>>;

// What the user is told, while recording, when the recording's audio no longer fits on the disk.
inline constexpr const char* DISK_FULL_MESSAGE =
    "The disk is full: free some space so the recording can be saved. The audio recorded meanwhile is "
    "kept until then.";

// What the user is told, while recording, when checkpoint after checkpoint fails for another reason
// (an encoder that keeps failing): nothing is written to disk but the tail beside the checkpoints.
inline constexpr const char* CHECKPOINTS_FAILING_MESSAGE =
    "The recording's audio is not being saved: its checkpoints keep failing. The audio recorded meanwhile "
    "is kept, and saving is tried again as the recording goes on.";

// Failed checkpoint attempts in a row after which the user is told (one failure may be passing; an
// encoder that hangs fails an attempt only at its limit).
inline constexpr int CHECKPOINT_FAILURES_TOLD = 2;

// Tells the user of a storage failure during the recording (any thread).
using StorageErrorCallback = std::function<void(const std::string& message)>;

struct RecordingSaverOptions {
    // Where new meeting folders go (the default recordings folder).
    std::function<std::filesystem::path()> recordings_root;
    MeetingClock clock;
    CheckpointLimits limits;
};

// The checkpoint writer and the lock its users share (the accumulation task, then the final save).
struct LockedCheckpointWriter {
    explicit LockedCheckpointWriter(IncrementalAudioSaver w) : writer(std::move(w)) {}
    std::mutex mu;  // guards `writer`
    IncrementalAudioSaver writer;
};

class RecordingSaver {
public:
    explicit RecordingSaver(RecordingSaverOptions options = {});
    ~RecordingSaver();
    RecordingSaver(const RecordingSaver&) = delete;
    RecordingSaver& operator=(const RecordingSaver&) = delete;

    void set_meeting_name(std::optional<std::string> name) { meeting_name_ = std::move(name); }
    // Before start_accumulation: called once each time the disk fills during the recording.
    void set_storage_error_callback(StorageErrorCallback callback) {
        on_storage_error_ = std::move(callback);
    }

    // Failures are logged and remembered (storage_init_failed), never returned.
    void start_accumulation(bool save_audio, SaverAudioChannel audio);

    expected<void, std::string> initialize_meeting_folder(const std::string& meeting_name, bool save_audio);

    void set_device_info(std::optional<std::string> microphone, std::optional<std::string> system_audio);

    // The final save. `duration`: the active recording time; absent uses the end of the last
    // transcript line. Success carries the path of audio.mp4 (absent when audio saving was off).
    // `retain_checkpoints` keeps .checkpoints even after a verified final audio (a recording whose
    // transcription did not complete stays recoverable).
    expected<std::optional<std::string>, std::string> stop_and_save(qv::shell::EventEmitter& events,
                                                                    std::optional<double> duration,
                                                                    bool retain_checkpoints = false);

    // Rewrites transcripts.json under the write lock.
    expected<void, std::string> write_transcripts_json(const std::filesystem::path& folder);
    std::vector<TranscriptSegment> get_transcript_segments() const;
    // The handle the session's transcript listeners write through.
    TranscriptSink transcript_sink() const;

    const std::optional<std::filesystem::path>& meeting_folder() const { return meeting_folder_; }
    const std::optional<std::string>& meeting_name() const { return meeting_name_; }
    const std::optional<MeetingMetadata>& metadata() const { return metadata_; }
    bool storage_init_failed() const { return storage_init_failed_; }
    // Why the meeting folder could not be prepared, when it could not.
    const std::optional<std::string>& storage_init_error() const { return storage_init_error_; }

private:
    // Writes a copy of the metadata marked "completed"; the saver's own copy keeps "recording".
    expected<void, std::string> complete_metadata(const std::filesystem::path& folder,
                                                  std::optional<double> duration);

    RecordingSaverOptions options_;
    std::optional<MeetingMetadata> metadata_;
    std::optional<std::filesystem::path> meeting_folder_;
    std::optional<std::string> meeting_name_;
    std::shared_ptr<TranscriptHistory> transcript_segments_ = std::make_shared<TranscriptHistory>();
    std::shared_ptr<std::mutex> transcript_write_lock_ = std::make_shared<std::mutex>();
    std::shared_ptr<LockedCheckpointWriter> incremental_saver_;
    rt::JoinHandle accumulation_task_;
    std::future<expected<void, std::string>> accumulation_result_;
    bool storage_init_failed_ = false;
    std::optional<std::string> storage_init_error_;
    StorageErrorCallback on_storage_error_;
};

}  // namespace qv::audio::recording
