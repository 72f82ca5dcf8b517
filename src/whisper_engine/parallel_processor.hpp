#pragma once
// ParallelProcessor: transcribes a batch of audio chunks with up to four Whisper workers at once.
// Each worker is a task with a WhisperEngine of its own (made by the processor's engine factory,
// never the process-wide engine) on which the run's model is loaded. Workers take chunks from one
// shared queue (retries first, each list from its end), try a chunk at most max_retries + 1 times,
// and record results and failures in the queue's tables. A monitoring task pauses the workers while
// the SystemMonitor's verdict is negative (never within pause_guard of the start or the last pause)
// and resumes them when it is positive again. Progress goes to an unbounded ProcessingEvent channel;
// once its receiver is dropped every event is dropped unread.
//
//   auto [processor, events] = ParallelProcessor::create(ParallelConfig{}, monitor);
//   processor->start_processing(chunks, "tiny-q5_1");    // refused texts come back as errors
//   processor->get_processing_status();                   // counts of the tables and the flags
//   processor->stop_processing();                         // waits for every worker's current chunk
//
// A run holds the engine lifecycle lock from its start until its last worker (and any transcription
// it abandoned at the attempt limit) has ended; a new start first stops the previous run and keeps
// the lock across. Not thread-safe itself: callers serialise the calls (the parallel-processing
// state's lock); the workers and the monitoring task share the queue and the flags through their
// own locks. Destroying the processor stops its run.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "rt/channel.hpp"
#include "rt/executor.hpp"
#include "util/expected.hpp"
#include "util/fields.hpp"
#include "util/json.hpp"
#include "whisper_engine/system_monitor.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace qv::audio {
class EngineLifecycleGuard;
}

namespace qv::whisper_engine {

inline constexpr const char* PROCESSOR_LOG_TARGET = "app_lib::whisper_engine::parallel_processor";

struct ParallelConfig {
    std::size_t max_workers = 2;           // capped at 4
    std::uint64_t memory_budget_mb = 512;  // stored only
    std::uint64_t resource_check_interval_ms = 10000;
    std::uint32_t max_retries = 3;  // retries after the first attempt
};

// The processor's unit of work (not the capture pipeline's record of the same name).
struct AudioChunk {
    std::uint32_t id = 0;
    std::vector<float> data;
    std::uint32_t sample_rate = 0;  // carried along, not used for transcription
    double start_time_ms = 0;
    double duration_ms = 0;

    QV_FIELDS(AudioChunk, QV_FIELD(id), QV_FIELD(data), QV_FIELD(sample_rate), QV_FIELD(start_time_ms),
              QV_FIELD(duration_ms))

    // Keys: id, data, sample_rate, start_time_ms, duration_ms.
    Json to_json() const;
    // An object (unknown keys ignored) or an array of the five values in order; errors name the key.
    static qv::expected<AudioChunk, std::string> from_json(const Json& value);
};

struct TranscriptionResult {
    std::uint32_t chunk_id = 0;
    std::string text;
    double start_time_ms = 0;
    std::uint64_t processing_time_ms = 0;
    std::string model_name;
    std::optional<float> confidence;  // always none
};

struct ChunkFailure {
    std::string error;
    std::uint32_t chunk_id = 0;
    std::uint32_t retry_count = 0;  // retries made before this attempt
    bool will_retry = false;
};

struct ChunkCompleted {
    TranscriptionResult result;
};
struct ChunkFailed {
    ChunkFailure failure;
};
struct WorkerStarted {
    std::uint32_t worker_id = 0;
};
struct WorkerStopped {
    std::uint32_t worker_id = 0;
};
struct ResourceConstraint {
    std::string reason;
};
struct ProcessingPaused {};
struct ProcessingResumed {};
using ProcessingEvent = std::variant<ChunkCompleted, ChunkFailed, WorkerStarted, WorkerStopped,
                                     ResourceConstraint, ProcessingPaused, ProcessingResumed>;

// The receiving end of a processor's event channel. Dropping it closes the channel, so later
// events are dropped instead of piling up.
class ProcessingEventReceiver {
public:
    explicit ProcessingEventReceiver(qv::rt::Channel<ProcessingEvent> channel)
        : channel_(std::move(channel)) {}
    ProcessingEventReceiver(const ProcessingEventReceiver&) = delete;
    ProcessingEventReceiver& operator=(const ProcessingEventReceiver&) = delete;
    ~ProcessingEventReceiver() { channel_.close(); }

    // The next event, or none after `limit`.
    std::optional<ProcessingEvent> recv_for(std::chrono::nanoseconds limit) {
        auto r = channel_.recv_for(limit);
        return std::move(r.value);
    }

private:
    qv::rt::Channel<ProcessingEvent> channel_;
};

struct ProcessingStatus {
    std::size_t total_chunks = 0;  // pending + processing + completed + failed (not the retry queue)
    std::size_t pending_chunks = 0;
    std::size_t processing_chunks = 0;
    std::size_t completed_chunks = 0;
    std::size_t failed_chunks = 0;
    std::size_t retry_queue_size = 0;
    bool is_paused = false;
    bool is_stopped = false;

    QV_FIELDS(ProcessingStatus, QV_FIELD(total_chunks), QV_FIELD(pending_chunks), QV_FIELD(processing_chunks),
              QV_FIELD(completed_chunks), QV_FIELD(failed_chunks), QV_FIELD(retry_queue_size),
              QV_FIELD(is_paused), QV_FIELD(is_stopped))

    Json to_json() const;
};

// Makes one worker's engine (not loaded; the worker discovers its folder and loads the model).
using EngineFactory = std::function<qv::expected<std::shared_ptr<WhisperEngine>, std::string>()>;
// Real whisper.cpp engines over the models folder set at start-up.
EngineFactory default_engine_factory();

// The waits of a run; the defaults are the program's.
struct ProcessorTimings {
    std::chrono::milliseconds poll{100};           // workers' look at the flags and the queue
    std::chrono::milliseconds pause_guard{30000};  // no resource pause sooner after the start or a pause
    std::chrono::milliseconds attempt_limit{120000};
};

class ParallelProcessor {
public:
    static std::pair<std::unique_ptr<ParallelProcessor>, std::unique_ptr<ProcessingEventReceiver>> create(
        const ParallelConfig& config, std::shared_ptr<SystemMonitor> monitor,
        EngineFactory factory = default_engine_factory(), ProcessorTimings timings = {});
    ParallelProcessor(const ParallelProcessor&) = delete;
    ParallelProcessor& operator=(const ParallelProcessor&) = delete;
    ~ParallelProcessor();

    qv::expected<void, std::string> start_processing(std::vector<AudioChunk> chunks,
                                                     const std::string& model_name);
    void stop_processing();
    void pause_processing();
    void resume_processing();
    ProcessingStatus get_processing_status() const;

    std::size_t max_workers() const { return max_workers_; }
    std::uint64_t memory_budget_mb() const { return memory_budget_mb_; }

    struct Shared;
    struct Run;

private:
    struct Worker {
        std::uint32_t worker_id = 0;
        qv::rt::JoinHandle handle;
    };

    ParallelProcessor(const ParallelConfig& config, std::shared_ptr<SystemMonitor> monitor,
                      EngineFactory factory, ProcessorTimings timings,
                      qv::rt::Channel<ProcessingEvent> events);

    const std::size_t max_workers_;
    const std::uint64_t memory_budget_mb_;
    const std::uint64_t resource_check_interval_ms_;
    std::shared_ptr<Shared> shared_;
    std::vector<Worker> workers_;
    // The engine lifecycle lock of the latest run, alive while any of its workers is.
    std::weak_ptr<qv::audio::EngineLifecycleGuard> lease_;
};

}  // namespace qv::whisper_engine
