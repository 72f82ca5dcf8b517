/*
 * Runs a batch of audio chunks through a few worker threads, each with its own engine, and reports
 * progress as events. Starting a batch checks the machine and the model, fills a shared queue,
 * then launches the workers and a detached resource watcher. A worker takes a chunk, transcribes
 * it under a time limit and records the outcome, which puts a failed chunk back for retry until
 * its retries run out. Processor, workers and watcher share one state object through shared
 * pointers: its queue is guarded by a lock, its pause and stop flags steer the loops, and a run
 * number retires tasks of earlier batches.
 */
#include "whisper_engine/parallel_processor.hpp"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <shared_mutex>

#include "audio/engine_lifecycle_lock.hpp"
#include "audio/transcription/language_preference.hpp"
#include "rt/deadline.hpp"
#include "util/log.hpp"
#include "whisper_engine/commands.hpp"

namespace qv::whisper_engine {

namespace {

constexpr const char* T = PROCESSOR_LOG_TARGET;
// Serves both as the clamp on the configured worker count and as the semaphore's template maximum.
// The two must agree, because a semaphore may not be constructed with more permits than its
// maximum.
constexpr std::size_t WORKER_CAP = 4;

using Clock = std::chrono::steady_clock;
using Lease = std::shared_ptr<qv::audio::EngineLifecycleGuard>;

// A bool that waiters can sleep on: wait_for returns early once the flag is set.
class Flag {
public:
    void set(bool value) {
        std::lock_guard lock(mutex_);
        value_ = value;
        // Waiters sleep only for true, so clearing the flag wakes nobody. The notify happens under
        // the mutex, so a waiter cannot miss it between testing the value and going to sleep.
        if (value) changed_.notify_all();
    }
    bool get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    // Sleeps up to `limit`, less when the flag is (or becomes) set.
    void wait_for(std::chrono::nanoseconds limit) const {
        std::unique_lock lock(mutex_);
        // The predicate makes an already set flag return at once and sends spurious wake-ups back
        // to sleep until the deadline.
        changed_.wait_until(lock, qv::rt::deadline_after(limit), [&] { return value_; });
    }

private:
    // Mutable because get and wait_for are const yet have to lock.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool value_ = false;  // guarded by mutex_
};

// A chunk sits in one of the five containers at a time and moves between them under the queue
// lock. Three are keyed by chunk id, so ids must be unique within a batch: a second chunk with the
// same id would overwrite the first one's entry.
struct ChunkQueue {
    // Taking from the end reverses the order given: a batch of chunks 0, 1, 2 is started with
    // chunk 2.
    std::vector<AudioChunk> pending;                                // taken from the end
    std::vector<std::pair<AudioChunk, std::uint32_t>> retry_queue;  // taken from the end, first
    std::map<std::uint32_t, AudioChunk> processing;
    std::map<std::uint32_t, TranscriptionResult> completed;
    // Holds final failures only; a failed attempt that will be retried shows up in retry_queue
    // instead.
    std::map<std::uint32_t, ChunkFailure> failed;
};

// One worker's engine, shared with its task: write-locked while it is made, read-locked per attempt.
struct EngineSlot {
    std::shared_mutex mutex;
    std::shared_ptr<WhisperEngine> engine;  // guarded by mutex
};

}  // namespace

// State that outlives the processor object if need be: workers and the detached resource watcher
// each own a share, so the watcher may still be finishing a check after the processor is
// destroyed.
struct ParallelProcessor::Shared {
    Shared(std::size_t permits_, std::shared_ptr<SystemMonitor> monitor_, EngineFactory factory_,
           ProcessorTimings timings_, std::uint32_t max_retries_, qv::rt::Channel<ProcessingEvent> events_)
        : permits(static_cast<std::ptrdiff_t>(permits_)),
          monitor(std::move(monitor_)),
          factory(std::move(factory_)),
          timings(timings_),
          max_retries(max_retries_),
          events(std::move(events_)) {}

    // Never waits; a closed channel drops the event.
    void send(ProcessingEvent event) { (void)events.try_send(std::move(event)); }

    std::shared_mutex queue_mutex;
    ChunkQueue queue;  // guarded by queue_mutex
    Flag is_paused;
    // Set by a stop or by the destructor, not by a batch that runs out of chunks. Idle and paused
    // workers and the resource watcher sleep on it, so a stop wakes them early.
    Flag is_stopped;
    std::counting_semaphore<WORKER_CAP> permits;
    const std::shared_ptr<SystemMonitor> monitor;
    const EngineFactory factory;
    const ProcessorTimings timings;
    const std::uint32_t max_retries;
    qv::rt::Channel<ProcessingEvent> events;
    std::atomic<std::uint64_t> run_epoch{0};  // advanced by every start; stale tasks end
};

// What the workers of one run share.
struct ParallelProcessor::Run {
    std::uint64_t epoch = 0;
    std::string model_name;
    // Number of workers launched for this run; ended_without_engine is compared with it to find
    // the last one to fail.
    std::size_t workers = 0;
    std::mutex mutex;
    std::size_t ended_without_engine = 0;  // guarded by mutex
};

namespace {

using Shared = ParallelProcessor::Shared;
using Run = ParallelProcessor::Run;

// Steps 4.3-4.4 of the worker loop: a chunk and its retry count, or none.
std::optional<std::pair<AudioChunk, std::uint32_t>> take_chunk(Shared& s) {
    // Removal from the waiting lists and entry into processing share one lock, so drained cannot
    // catch the chunk between them and let other workers quit too soon.
    std::unique_lock lock(s.queue_mutex);
    auto& q = s.queue;
    std::optional<std::pair<AudioChunk, std::uint32_t>> taken;
    if (!q.retry_queue.empty()) {
        taken = std::move(q.retry_queue.back());
        q.retry_queue.pop_back();
    } else if (!q.pending.empty()) {
        // A fresh chunk starts with a retry count of 0; one from retry_queue brings the count it
        // was stored with.
        taken = std::make_pair(std::move(q.pending.back()), 0u);
        q.pending.pop_back();
    }
    if (taken) q.processing[taken->first.id] = taken->first;
    return taken;
}

// Chunks in processing count as work left, since a failing attempt may put its chunk back into
// retry_queue. An idle worker therefore polls until the others are finished too.
bool drained(Shared& s) {
    std::shared_lock lock(s.queue_mutex);
    return s.queue.pending.empty() && s.queue.retry_queue.empty() && s.queue.processing.empty();
}

// One attempt on one chunk.
qv::expected<TranscriptionResult, std::string> process_chunk_safely(Shared& s, EngineSlot& slot,
                                                                    std::uint32_t worker_id,
                                                                    const AudioChunk& chunk,
                                                                    const std::string& model_name,
                                                                    const Lease& lease) {
    qv::log::debug(T, "Worker {} processing chunk {} ({:.1f}s audio)", worker_id, chunk.id,
                   chunk.duration_ms / 1000.0);
    const auto started = Clock::now();
    std::shared_lock lock(slot.mutex);
    if (!slot.engine) return qv::unexpected(fmt::format("WhisperEngine not loaded for worker {}", worker_id));
    // Read for each attempt, so a changed preference applies from the next attempt on, retries
    // included.
    auto language = qv::audio::transcription::get_language_preference_internal();
    // The call runs on its own thread so the attempt can give up on it; an abandoned call finishes
    // there, still holding the engine and the run's lock.
    std::future<qv::expected<std::string, std::string>> call;
    try {
        // The samples are copied into the call, because the chunk must stay whole for a possible
        // retry. The lease copy keeps the engine lifecycle lock held while an abandoned call is
        // still running, even if the workers are gone.
        call = qv::rt::spawn_blocking(
            [engine = slot.engine, samples = chunk.data, language, lease = Lease(lease)]() mutable {
                auto text = engine->transcribe_audio(std::move(samples), std::move(language));
                // Let go before the answer is handed over: whoever has it may expect them gone.
                engine.reset();
                lease.reset();
                return text;
            });
    } catch (const std::exception& e) {
        return qv::unexpected(fmt::format("Transcription failed for chunk {}: {}", chunk.id, e.what()));
    }
    if (call.wait_until(qv::rt::deadline_after(s.timings.attempt_limit)) != std::future_status::ready)
        return qv::unexpected(fmt::format("Transcription timeout for chunk {}", chunk.id));
    // Starts as an error only to have a value before the try block; get() either replaces it or
    // rethrows what the call threw, which becomes an ordinary failure text.
    qv::expected<std::string, std::string> text = qv::unexpected(std::string());
    try {
        text = call.get();
    } catch (const std::exception& e) {
        text = qv::unexpected(std::string(e.what()));
    }
    if (!text)
        return qv::unexpected(fmt::format("Transcription failed for chunk {}: {}", chunk.id, text.error()));
    const auto elapsed = Clock::now() - started;
    // Whole seconds and the remainder are converted apart and cut down to milliseconds:
    // 2,345,678,901 ns gives 2 s and 345,678,901 ns, so 2000 + 345 = 2345 ms.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
    TranscriptionResult result;
    result.chunk_id = chunk.id;
    result.text = std::move(*text);
    result.start_time_ms = chunk.start_time_ms;
    result.processing_time_ms = static_cast<std::uint64_t>(secs.count()) * 1000 +
                                static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
    result.model_name = model_name;
    qv::log::debug(T, "Worker {} completed chunk {} in {}ms", worker_id, chunk.id, result.processing_time_ms);
    return result;
}

// Moves the chunk from processing to its next place in one locked step, so an idle worker calling
// drained cannot find it missing. Events are sent under the same lock, which keeps their order in
// line with the queue's changes; sending does not wait, so the lock is not held up.
void record_outcome(Shared& s, std::uint32_t worker_id, AudioChunk chunk, std::uint32_t retry_count,
                    qv::expected<TranscriptionResult, std::string> outcome) {
    std::unique_lock lock(s.queue_mutex);
    s.queue.processing.erase(chunk.id);
    if (outcome) {
        s.queue.completed[chunk.id] = *outcome;
        s.send(ChunkCompleted{std::move(*outcome)});
        return;
    }
    // The count is of retries already made, so max_retries of 3 allows four attempts: counts 0, 1
    // and 2 are queued again, and a failure at count 3 is final.
    ChunkFailure failure{outcome.error(), chunk.id, retry_count, retry_count < s.max_retries};
    if (failure.will_retry) {
        qv::log::warn(T, "Worker {} failed chunk {}, queued for retry {}/{}", worker_id, chunk.id,
                      retry_count + 1, s.max_retries);
        s.queue.retry_queue.emplace_back(std::move(chunk), retry_count + 1);
    } else {
        s.queue.failed[chunk.id] = failure;
        qv::log::error(T, "Worker {} permanently failed chunk {} after {} retries", worker_id, chunk.id,
                       retry_count);
    }
    s.send(ChunkFailed{std::move(failure)});
}

// A worker that could not make or load its engine. When it is the run's last, nothing can take the
// chunks still waiting, so they fail with its error instead of staying pending for ever.
void end_without_engine(Shared& s, Run& run, const std::string& error) {
    {
        std::lock_guard lock(run.mutex);
        // With three workers, the first two failures return here and the third goes on to fail the
        // chunks. A worker that got its engine does not add to the count, so one working engine is
        // enough to keep the queue alive.
        if (++run.ended_without_engine < run.workers) return;
    }
    std::vector<ChunkFailure> failures;
    {
        std::unique_lock lock(s.queue_mutex);
        // A start advances the epoch before it locks the queue to fill it. A matching epoch under
        // this lock thus means the waiting chunks still belong to this run.
        if (s.run_epoch.load() != run.epoch) return;
        for (auto& chunk : s.queue.pending) failures.push_back({error, chunk.id, 0, false});
        for (auto& [chunk, count] : s.queue.retry_queue) failures.push_back({error, chunk.id, count, false});
        s.queue.pending.clear();
        s.queue.retry_queue.clear();
        for (const auto& f : failures) s.queue.failed[f.chunk_id] = f;
    }
    // Sent after the queue lock is released, from the list gathered above.
    for (auto& f : failures) s.send(ChunkFailed{std::move(f)});
}

// `lease` is the run's engine lifecycle lock, held by every worker for as long as it lives.
void run_worker(std::shared_ptr<Shared> shared, std::shared_ptr<Run> run, std::uint32_t worker_id,
                std::shared_ptr<EngineSlot> slot, const Lease lease) {
    Shared& s = *shared;
    // The permit is returned by the destructor below on every way out, including the early returns
    // when no engine could be made or loaded.
    s.permits.acquire();
    struct Permit {
        Shared& s;
        ~Permit() { s.permits.release(); }
    } permit{s};
    qv::log::info(T, "Worker {} started", worker_id);
    s.send(WorkerStarted{worker_id});

    {
        // Write-locked through creation and loading. The failure paths unlock by hand, so the slot
        // is not held while end_without_engine takes the run and queue locks.
        std::unique_lock lock(slot->mutex);
        auto engine = s.factory();
        if (!engine) {
            lock.unlock();
            end_without_engine(s, *run, fmt::format("Failed to create WhisperEngine: {}", engine.error()));
            return;
        }
        (*engine)->discover_models();
        if (auto loaded = (*engine)->load_model(run->model_name); !loaded) {
            lock.unlock();
            end_without_engine(s, *run,
                               fmt::format("Failed to load model {}: {}", run->model_name, loaded.error()));
            return;
        }
        slot->engine = std::move(*engine);
        qv::log::info(T, "Worker {} loaded model {}", worker_id, run->model_name);
    }

    // Stop and pause are looked at between chunks only. An attempt under way runs to its result or
    // its time limit, so joining a worker can take that long.
    while (!s.is_stopped.get()) {
        while (s.is_paused.get()) {
            if (s.is_stopped.get()) break;
            // Sleeps on the stop flag, not the pause flag: a stop is noticed at once, a resume
            // within one poll interval.
            s.is_stopped.wait_for(s.timings.poll);
        }
        auto taken = take_chunk(s);
        if (!taken) {
            // Ends the worker when nothing waits and nothing is being processed; otherwise it
            // polls, as another worker's chunk may come back for retry.
            if (drained(s)) break;
            s.is_stopped.wait_for(s.timings.poll);
            continue;
        }
        auto outcome = process_chunk_safely(s, *slot, worker_id, taken->first, run->model_name, lease);
        record_outcome(s, worker_id, std::move(taken->first), taken->second, std::move(outcome));
    }

    qv::log::info(T, "Worker {} stopped", worker_id);
    s.send(WorkerStopped{worker_id});
    // Drops the slot's share of the engine. An abandoned call has its own share, so the engine
    // lives until that call returns.
    std::unique_lock lock(slot->mutex);
    slot->engine.reset();
}

// Loops until the stop flag is set or a newer run begins. It waits one interval before its first
// check, as start_processing has just judged the machine. A batch that runs dry does not end it.
void start_resource_monitoring(std::shared_ptr<Shared> shared, std::uint64_t epoch,
                               std::uint64_t interval_ms) {
    Shared& s = *shared;
    auto last_pause = Clock::now();
    // A new start clears the stop flag again, so a watcher that slept through the stop could not
    // tell from the flag alone that its run is over; the epoch tells it.
    const auto stale = [&] { return s.run_epoch.load() != epoch; };
    while (!s.is_stopped.get() && !stale()) {
        s.is_stopped.wait_for(std::chrono::milliseconds(interval_ms));
        if (stale()) return;  // a newer run owns the flags now
        // Judge the machine as it is now: nothing else renews the snapshot while a batch runs.
        auto refreshed = s.monitor->refresh_system_info();
        auto status = refreshed
                          ? s.monitor->check_resource_constraints()
                          : qv::expected<ResourceStatus, std::string>(qv::unexpected(refreshed.error()));
        if (!status) {
            qv::log::error(T, "Failed to check system resources: {}", status.error());
            continue;
        }
        if (!status->can_proceed) {
            // The clock starts with the run and restarts at each pause made here, so pauses are
            // spaced by more than pause_guard. With a guard of 10 s, a shortage seen after 8 s is
            // passed over and one seen after 12 s pauses. A shortage that outlasts the guard again
            // repeats both events.
            if (Clock::now() - last_pause > s.timings.pause_guard) {
                const std::string reason =
                    status->get_primary_constraint().value_or("Resource constraints violated");
                qv::log::warn(T, "Resource constraint detected: {}", reason);
                s.send(ResourceConstraint{reason});
                s.is_paused.set(true);
                s.send(ProcessingPaused{});
                last_pause = Clock::now();
            }
        } else if (s.is_paused.get()) {
            qv::log::info(T, "Resources available, auto-resuming processing");
            s.is_paused.set(false);
            s.send(ProcessingResumed{});
        }
    }
}

}  // namespace

Json AudioChunk::to_json() const { return qv::fields::to_json(*this); }

qv::expected<AudioChunk, std::string> AudioChunk::from_json(const Json& value) {
    return qv::fields::read<AudioChunk>(value, {"struct AudioChunk"});
}

Json ProcessingStatus::to_json() const { return qv::fields::to_json(*this); }

// The models directory is looked up on each call, so every engine made uses the directory current
// at that moment.
EngineFactory default_engine_factory() {
    return [] { return WhisperEngine::new_with_models_dir(get_models_directory()); };
}

// Processor and receiver get handles to the same channel. It is unbounded, so events pile up until
// the receiver takes them rather than holding back the workers.
std::pair<std::unique_ptr<ParallelProcessor>, std::unique_ptr<ProcessingEventReceiver>>
ParallelProcessor::create(const ParallelConfig& config, std::shared_ptr<SystemMonitor> monitor,
                          EngineFactory factory, ProcessorTimings timings) {
    auto channel = qv::rt::Channel<ProcessingEvent>::unbounded();
    std::unique_ptr<ParallelProcessor> processor(
        new ParallelProcessor(config, std::move(monitor), std::move(factory), timings, channel));
    return {std::move(processor), std::make_unique<ProcessingEventReceiver>(channel)};
}

ParallelProcessor::ParallelProcessor(const ParallelConfig& config, std::shared_ptr<SystemMonitor> monitor,
                                     EngineFactory factory, ProcessorTimings timings,
                                     qv::rt::Channel<ProcessingEvent> events)
    : max_workers_(std::min(config.max_workers, WORKER_CAP)),
      memory_budget_mb_(config.memory_budget_mb),
      resource_check_interval_ms_(config.resource_check_interval_ms) {
    if (config.max_workers > WORKER_CAP)
        qv::log::warn(T, "Limiting workers from {} to {} for system safety", config.max_workers, WORKER_CAP);
    // Built from the clamped count: a configured 8 becomes 4 permits, which keeps the semaphore
    // within its maximum.
    shared_ = std::make_shared<Shared>(max_workers_, std::move(monitor), std::move(factory), timings,
                                       config.max_retries, std::move(events));
    qv::log::info(T, "Parallel processor initialized with {} workers", max_workers_);
}

// Blocks until the workers have ended, which may mean waiting for an attempt or a model load. The
// resource watcher is not joined; it owns a share of the state and leaves by itself.
ParallelProcessor::~ParallelProcessor() {
    shared_->is_stopped.set(true);
    for (auto& w : workers_) w.handle.join();
}

// Whatever can be refused is checked first, so an error return leaves a batch already running
// untouched. Only then is the earlier run stopped, the epoch advanced, the queue replaced, the
// flags cleared and the threads launched, in that order.
qv::expected<void, std::string> ParallelProcessor::start_processing(std::vector<AudioChunk> chunks,
                                                                    const std::string& model_name) {
    Shared& s = *shared_;
    qv::log::info(T, "Starting parallel processing of {} chunks with model {}", chunks.size(), model_name);

    // Judge the machine as it is now, not as it was when the monitor last looked.
    if (auto refreshed = s.monitor->refresh_system_info(); !refreshed)
        return qv::unexpected(refreshed.error());
    auto status = s.monitor->check_resource_constraints();
    if (!status) return qv::unexpected(status.error());
    if (!status->can_proceed)
        return qv::unexpected(
            fmt::format("Cannot start processing: {}",
                        status->get_primary_constraint().value_or("Resource constraints violated")));

    // A model the workers could not load is refused here with the loader's own words.
    auto probe = s.factory();
    if (!probe) return qv::unexpected(fmt::format("Failed to create WhisperEngine: {}", probe.error()));
    std::uint64_t model_mb = 0;
    bool available = false;
    for (const auto& info : (*probe)->discover_models())
        if (info.name == model_name) {
            model_mb = info.size_mb;
            available = info.status.kind() == ModelStatus::Kind::Available;
        }
    // Covers a name that was not discovered as well as a model found in another state; available
    // stays false for both.
    if (!available) {
        auto refused = (*probe)->load_model(model_name);  // refuses before reading any file
        return qv::unexpected(refused ? fmt::format("Model {} is not available", model_name)
                                      : refused.error());
    }
    // Frees the probe engine before the workers make their own.
    probe->reset();

    // Every worker holds a whole copy of the model.
    auto safe = s.monitor->calculate_safe_worker_count(std::max(s.monitor->memory_per_worker_mb(), model_mb));
    if (!safe) return qv::unexpected(safe.error());
    const std::size_t n = std::min(max_workers_, *safe);
    qv::log::info(T, "Calculated safe worker count: {} (system: {}, config: {})", n, *safe, max_workers_);

    // The previous run's lock carries over; otherwise this run takes it now.
    Lease lease = lease_.lock();
    if (!lease) {
        auto guard = qv::audio::try_acquire_batch_engine_lock();
        if (!guard) return qv::unexpected(guard.error());
        lease = std::make_shared<qv::audio::EngineLifecycleGuard>(std::move(*guard));
    }
    // Workers of an earlier run would take this run's chunks with their own model.
    if (!workers_.empty()) stop_processing();

    auto run = std::make_shared<Run>();
    // fetch_add returns the old value, hence the + 1: the first run gets epoch 1. It must advance
    // before is_stopped is cleared, or an old watcher could take the cleared flag for its own run
    // going on.
    run->epoch = s.run_epoch.fetch_add(1) + 1;
    run->model_name = model_name;
    run->workers = n;
    {
        std::unique_lock lock(s.queue_mutex);
        // Results and failures of the previous batch are discarded here, not at stop, so they
        // still count in the status until the next start.
        s.queue.pending = std::move(chunks);
        s.queue.retry_queue.clear();
        s.queue.processing.clear();
        s.queue.completed.clear();
        s.queue.failed.clear();
    }
    s.is_paused.set(false);
    // Cleared before the threads are launched; a worker that found it still set would leave its
    // loop without taking a chunk.
    s.is_stopped.set(false);

    for (std::uint32_t id = 0; id < n; ++id) {
        qv::log::info(T, "Creating worker {}", id);
        auto slot = std::make_shared<EngineSlot>();
        workers_.push_back({id, qv::rt::spawn(fmt::format("whisper-worker-{}", id),
                                              [shared = shared_, run, id, slot, lease] {
                                                  run_worker(shared, run, id, slot, lease);
                                              })});
    }
    // Detached, so neither stop nor the destructor waits for a resource check in progress.
    qv::rt::spawn("whisper-resource-monitor", [shared = shared_, epoch = run->epoch,
                                               interval = resource_check_interval_ms_] {
        start_resource_monitoring(shared, epoch, interval);
    }).detach();
    lease_ = lease;  // held by the workers from here on
    qv::log::info(T, "Parallel processing started with {} workers", n);
    return {};
}

// Returns once every worker is joined. Chunks not yet taken stay in the queue and no longer move;
// the flag stays set until the next start.
void ParallelProcessor::stop_processing() {
    qv::log::info(T, "Stopping parallel processing");
    shared_->is_stopped.set(true);
    for (auto& w : workers_) w.handle.join();
    workers_.clear();
    qv::log::info(T, "All workers stopped");
}

// Only sets the flag and reports it: attempts under way finish, and workers hold back before
// taking their next chunk.
void ParallelProcessor::pause_processing() {
    qv::log::info(T, "Pausing parallel processing");
    shared_->is_paused.set(true);
    shared_->send(ProcessingPaused{});
}

void ParallelProcessor::resume_processing() {
    qv::log::info(T, "Resuming parallel processing");
    shared_->is_paused.set(false);
    shared_->send(ProcessingResumed{});
}

ProcessingStatus ParallelProcessor::get_processing_status() const {
    ProcessingStatus st;
    {
        // One read lock covers all five counts, so they describe the same moment; the two flags
        // are read afterwards and may be slightly newer.
        std::shared_lock lock(shared_->queue_mutex);
        const auto& q = shared_->queue;
        st.pending_chunks = q.pending.size();
        st.processing_chunks = q.processing.size();
        st.completed_chunks = q.completed.size();
        st.failed_chunks = q.failed.size();
        st.retry_queue_size = q.retry_queue.size();
    }
    st.total_chunks = st.pending_chunks + st.processing_chunks + st.completed_chunks + st.failed_chunks;
    st.is_paused = shared_->is_paused.get();
    st.is_stopped = shared_->is_stopped.get();
    return st;
}

}  // namespace qv::whisper_engine
