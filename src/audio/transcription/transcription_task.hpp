#pragma once
// The per-recording transcription task. On the chunk path it queues every speech segment that the
// live pipeline sends, and one worker runs them in arrival order through the prepared engine; the
// worker numbers the results, hands final text to live translation and sends each update over the
// 32-item publication lane to the one publisher, which emits "transcript-update" in the same order.
// Progress and failures go out as events ("transcription-progress", "transcription-warning",
// "transcription-error", "transcription-queue-complete", "transcript-chunk-loss-detected",
// "speech-detected").
//
// Ownership: the task owns the worker, the worker owns the publisher. Cancelling the task cancels
// both; whatever is still queued between them is then lost without events.
//
// Use from the recording start:
//   auto task = TranscriptionTask::start({events, engine, session_id, {}, chunk_rx});
//   ... the pipeline closes chunk_rx when it ends ...
//   if (!task->wait_for(std::chrono::minutes(10))) task->cancel();   // the stop's queue-drain wait
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/audio_chunk.hpp"
#include "audio/transcription/live_hooks.hpp"
#include "audio/transcription/transcript_publisher.hpp"
#include "audio/transcription/transcription_engine.hpp"
#include "rt/cancellation_token.hpp"
#include "rt/channel.hpp"
#include "rt/executor.hpp"
#include "shell/event_emitter.hpp"
#include "util/expected.hpp"

namespace qv::audio::transcription {

inline constexpr const char* WORKER_LOG_TARGET = "app_lib::audio::transcription::worker";
inline constexpr const char* NO_ENGINE_ERROR = "The selected transcription engine was not prepared.";

struct TranscriptionTaskInputs {
    std::shared_ptr<qv::shell::EventEmitter> events;
    // The prepared engine; absent when the streaming path was chosen (or preparation failed).
    std::optional<TranscriptionEngine> engine;
    std::string recording_session_id;
    // Set when the recording uses the streaming recognition server: the task runs this loop in
    // place of the chunk path and ends with it. It gets the task's hooks and cancellation token.
    std::function<void(std::shared_ptr<LiveTranslationHooks>, qv::rt::CancellationToken)> streaming_loop;
    // Speech segments; the pipeline holds the only sending end and closes it when it ends.
    qv::rt::Channel<AudioChunk> chunks = qv::rt::Channel<AudioChunk>::unbounded();
    // Live translation's hooks; null runs the chunk path without them.
    std::shared_ptr<LiveTranslationHooks> hooks;
    // The user's language preference; empty or yielding none means no preference.
    std::function<std::optional<std::string>()> language_preference;
};

struct TranscriptionTaskOptions {
    PublisherOptions publisher{};
    std::chrono::milliseconds tick_period{1000};
    int loss_check_attempts = 10;
    std::chrono::milliseconds loss_check_interval{100};
};

// The task's body, run on the calling thread until the input is finished and drained (or the
// streaming loop ends, or `cancel` fires).
void start_transcription_task(TranscriptionTaskInputs inputs, TranscriptionTaskOptions options = {},
                              qv::rt::CancellationToken cancel = {});

// Prepares one chunk (16 kHz), runs it through the engine and returns the result; emits
// "transcription-error" itself when the engine call fails.
qv::expected<ChunkTranscript, TranscriptionError> transcribe_chunk_with_provider(
    const TranscriptionEngine& engine, const AudioChunk& chunk, qv::shell::EventEmitter& events,
    const std::function<std::optional<std::string>()>& language_preference = {});

// The running task of one recording.
class TranscriptionTask {
public:
    static std::unique_ptr<TranscriptionTask> start(TranscriptionTaskInputs inputs,
                                                    TranscriptionTaskOptions options = {});
    ~TranscriptionTask();  // cancels and joins
    TranscriptionTask(const TranscriptionTask&) = delete;
    TranscriptionTask& operator=(const TranscriptionTask&) = delete;

    // True once the task has ended (its queue drained and every update emitted).
    bool wait_for(std::chrono::nanoseconds limit);
    void wait();
    // Stops the task, its worker and its publisher; pending chunks and updates are dropped.
    void cancel();
    // Whether the task ended by a failure (an exception) or by cancel() rather than by draining
    // its input. Meaningful once wait_for() answered true.
    bool ended_abnormally() const { return failed_->load() || cancel_.is_cancelled(); }
    // Gives the task up without waiting: it runs to its end on its own (a cancelled task that is
    // stuck inside an engine call must not hold its owner forever).
    void detach();

private:
    TranscriptionTask() = default;
    qv::rt::CancellationToken cancel_;
    std::shared_ptr<std::atomic<bool>> failed_ = std::make_shared<std::atomic<bool>>(false);
    qv::rt::JoinHandle handle_;
};

}  // namespace qv::audio::transcription
