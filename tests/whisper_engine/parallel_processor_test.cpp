// The parallel batch processor with scripted engines and a scripted machine: the queue order with
// retries first, the attempts and their events, workers that cannot load, the engine lifecycle lock
// of a run, a start that replaces a running one, pauses by hand and by the monitoring task, a stop
// during a pause, the attempt limit, and the refusals of a start.
#include "whisper_engine/parallel_processor.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "audio/engine_lifecycle_lock.hpp"
#include "support/test_env.hpp"
#include "whisper_engine/support/parallel_support.hpp"

namespace qv::whisper_engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::test::next_event;
using qv::test::numbered_chunks;
using qv::test::ScriptedWhisperBackend;

// Fails the first `failures[i]` decodings of chunk i (told apart by their first sample) and notes
// the order of all decodings.
class ChunkScriptBackend final : public WhisperBackend {
public:
    // The map goes from chunk id to the number of decodings to fail: {{2, 1}} fails chunk 2 once,
    // and a chunk without an entry succeeds at the first attempt.
    explicit ChunkScriptBackend(std::map<int, int> failures = {}) : failures_(std::move(failures)) {}
    qv::expected<std::shared_ptr<Context>, std::string> init_from_file(
        const std::string&, const whisper_context_params&) override {
        return std::make_shared<Context>();
    }
    qv::expected<SegmentTexts, std::string> full_with_state(Context&, const whisper_full_params&,
                                                            std::span<const float> samples) override {
        // numbered_chunks() stores the chunk's index in its first sample, so the samples must not
        // be empty. Small whole numbers survive the trip through float exactly.
        const int id = static_cast<int>(samples[0]);
        std::lock_guard lock(mutex_);
        // Noted before the outcome is decided, so failed attempts appear in order() as well.
        order_.push_back(id);
        // The count is tested and then lowered: with 1 the first decoding fails and leaves 0, and
        // the second sees 0 and succeeds. operator[] creates a missing entry as 0, which never
        // fails.
        if (failures_[id]-- > 0) return qv::unexpected(std::string("scripted failure"));
        return SegmentTexts{" chunk " + std::to_string(id)};
    }
    std::vector<int> order() const {
        std::lock_guard lock(mutex_);
        return order_;
    }

private:
    mutable std::mutex mutex_;
    std::map<int, int> failures_;  // guarded by mutex_
    std::vector<int> order_;       // guarded by mutex_
};

// Each test gets its own models folder, machine and monitor. The machine starts with 4096 of 16384
// MB in use (25 %) and eight cores at 10 %, a load at which a start is accepted, so a test changes
// only what it is about.
struct Processor : ::testing::Test {
    fs::path models = qv::test::make_temp_dir("models");
    std::shared_ptr<qv::test::ScriptedSystemInfo> machine = qv::test::scripted_machine(16384, 4096, 8);
    // Built from `machine`, which must therefore stay declared before it. Later changes to the
    // machine reach the processor through this monitor.
    std::shared_ptr<SystemMonitor> monitor = qv::test::scripted_monitor(machine);
    // A test that needs another pause guard or attempt limit has to change it before make(), which
    // hands the timings to the processor.
    ProcessorTimings timings{5ms, 30s, 120s};

    // Only these two models count as downloaded. A start with another catalogue model is refused
    // unless the test adds a stub for it.
    void SetUp() override {
        qv::test::make_catalogue_stub(models, "tiny-q5_1");
        qv::test::make_catalogue_stub(models, "tiny");
    }
    // The flag is shared by the whole process. A test that ends early on a failed ASSERT would
    // otherwise leave it set, and later starts would be refused.
    void TearDown() override { qv::audio::IS_RECORDING = false; }

    auto make(std::shared_ptr<WhisperBackend> backend, ParallelConfig config) {
        return ParallelProcessor::create(config, monitor, qv::test::scripted_factory(models, backend),
                                         timings);
    }
    // `n` workers checking the resources every 20 ms, or (`checks` false) practically never.
    static ParallelConfig workers(std::size_t n, std::uint32_t retries = 3, bool checks = true) {
        ParallelConfig c;
        c.max_workers = n;
        c.max_retries = retries;
        // 3'600'000 ms is one hour, far beyond any wait in these tests, so no check can lift a
        // pause or raise one while the test looks.
        c.resource_check_interval_ms = checks ? 20 : 3'600'000;
        return c;
    }
    // Reads events until `n` chunks are completed or finally failed, keeping them in `seen`.
    static bool settle(ProcessingEventReceiver& events, std::size_t n,
                       std::vector<ProcessingEvent>* seen = nullptr) {
        // A failure that will be retried does not count, so a chunk settles once however many
        // attempts it takes. With three chunks of which one fails once, this reads that
        // ChunkFailed and three ChunkCompleted before it returns. The 30 s limit is for each
        // event, not for the whole wait, and events after the last settled chunk stay in the
        // channel.
        std::size_t settled = 0;
        while (settled < n) {
            auto e = events.recv_for(30s);
            if (!e) return false;
            if (seen) seen->push_back(*e);
            if (std::holds_alternative<ChunkCompleted>(*e)) ++settled;
            if (auto* f = std::get_if<ChunkFailed>(&*e); f && !f->failure.will_retry) ++settled;
        }
        return true;
    }
};

TEST_F(Processor, TakesRetriesBeforePendingChunksAndPendingChunksFromTheEnd) {
    // Chunk 2 is taken first, being last in the queue, and fails once. It goes to the retry queue
    // and is taken again before chunk 1, which gives 2, 2, 1, 0.
    auto backend = std::make_shared<ChunkScriptBackend>(std::map<int, int>{{2, 1}});
    auto [processor, events] = make(backend, workers(1));
    ASSERT_TRUE(processor->start_processing(numbered_chunks(3), "tiny-q5_1"));
    ASSERT_TRUE(settle(*events, 3));
    processor->stop_processing();
    EXPECT_EQ(backend->order(), (std::vector<int>{2, 2, 1, 0}));
    auto st = processor->get_processing_status();
    // Comparing the dumped text checks the field names and their order together with the values.
    EXPECT_EQ(st.to_json().dump(),
              R"({"total_chunks":3,"pending_chunks":0,"processing_chunks":0,"completed_chunks":3,)"
              R"("failed_chunks":0,"retry_queue_size":0,"is_paused":false,"is_stopped":true})");
}

// Three retries allow 1 + 3 = 4 attempts. retry_count tells how many attempts went before, so it
// runs from 0 to 3, and will_retry turns false on the last.
TEST_F(Processor, AChunkThatAlwaysFailsIsTriedFourTimesWithAnEventEach) {
    auto backend = std::make_shared<ScriptedWhisperBackend>();
    backend->fail_decodings("no speech");
    auto [processor, events] = make(backend, workers(1));
    ASSERT_TRUE(processor->start_processing(numbered_chunks(1), "tiny-q5_1"));
    std::vector<std::pair<std::uint32_t, bool>> attempts;
    for (int i = 0; i < 4; ++i) {
        auto failed = next_event<ChunkFailed>(*events);
        ASSERT_TRUE(failed) << i;
        attempts.emplace_back(failed->failure.retry_count, failed->failure.will_retry);
        EXPECT_EQ(failed->failure.error, "Transcription failed for chunk 0: no speech");
    }
    EXPECT_EQ(attempts,
              (std::vector<std::pair<std::uint32_t, bool>>{{0, true}, {1, true}, {2, true}, {3, false}}));
    // No stop is requested here: the worker ends by itself when nothing is left to take. Waiting
    // for its event means the counters below are final.
    ASSERT_TRUE(next_event<WorkerStopped>(*events));
    auto st = processor->get_processing_status();
    EXPECT_EQ(st.failed_chunks, 1u);
    EXPECT_EQ(st.pending_chunks, 0u);
    EXPECT_EQ(st.retry_queue_size, 0u);
    EXPECT_EQ(backend->decodings().size(), 4u);
}

// Retries are allowed here, but a failed load is not a failed attempt: each of the three chunks
// gets a single final failure, although there are only two workers to report it.
TEST_F(Processor, WhenNoWorkerCanLoadTheModelEveryWaitingChunkFails) {
    auto backend = std::make_shared<ScriptedWhisperBackend>();
    backend->fail_loads("invalid model data");
    auto [processor, events] = make(backend, workers(2));
    ASSERT_TRUE(processor->start_processing(numbered_chunks(3), "tiny-q5_1"));
    std::vector<ChunkFailure> failures;
    for (int i = 0; i < 3; ++i) {
        auto failed = next_event<ChunkFailed>(*events);
        ASSERT_TRUE(failed) << i;
        failures.push_back(failed->failure);
    }
    for (const auto& f : failures) {
        // rfind with position 0 matches only at the start of the text, so this checks the prefix
        // and leaves the engine's own reason after it open.
        EXPECT_EQ(f.error.rfind("Failed to load model tiny-q5_1: ", 0), 0u) << f.error;
        EXPECT_FALSE(f.will_retry);
    }
    processor->stop_processing();
    auto st = processor->get_processing_status();
    EXPECT_EQ(st.failed_chunks, 3u);
    EXPECT_EQ(st.pending_chunks, 0u);
    // The run's lock went with its workers.
    EXPECT_TRUE(qv::audio::try_acquire_batch_engine_lock());
}

TEST_F(Processor, ARunHoldsTheEngineLockUntilItsWorkersEnd) {
    auto backend = std::make_shared<ScriptedWhisperBackend>();
    backend->hold_decodings();
    auto [processor, events] = make(backend, workers(2));
    ASSERT_TRUE(processor->start_processing(numbered_chunks(2), "tiny-q5_1"));
    // With one chunk for each worker, both are now inside a decoding, so the lock is tried in the
    // middle of the run.
    ASSERT_TRUE(backend->wait_for_held(2));
    auto busy = qv::audio::try_acquire_batch_engine_lock();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), qv::audio::ENGINE_BUSY_MESSAGE);
    // This has to come before the stop: a worker held in a decoding cannot finish its chunk until
    // the backend's own 60 s limit lets it go.
    backend->release_decodings();
    processor->stop_processing();
    EXPECT_EQ(processor->get_processing_status().completed_chunks, 2u);
    EXPECT_TRUE(qv::audio::try_acquire_batch_engine_lock());
    EXPECT_EQ(backend->live_contexts(), 0u);  // every worker dropped its engine
}

// The finished first run leaves 2 completed and 0 pending chunks as a mark. Every refused start
// brings five chunks, so one that touched the state before its checks were done would show in
// these counts.
TEST_F(Processor, ARefusedStartChangesNothing) {
    auto backend = std::make_shared<ChunkScriptBackend>();
    auto [processor, events] = make(backend, workers(1));
    ASSERT_TRUE(processor->start_processing(numbered_chunks(2), "tiny-q5_1"));
    ASSERT_TRUE(settle(*events, 2));
    processor->stop_processing();

    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string model;
        std::string error;
    };
    // 15000 of 16384 MB is about 92 % memory use, and the processor case puts all eight cores at
    // 95 %. The model \"base\" is in the catalogue but has no stub in the folder, while \"huge\"
    // is not in the catalogue at all, hence the two different errors.
    const Case cases[] = {
        {"memory", [&] { machine->set_memory(16384, 15000); }, "tiny-q5_1",
         "Cannot start processing: Memory usage too high"},
        {"cpu", [&] { machine->set_cpus(std::vector<float>(8, 95.0f)); }, "tiny-q5_1",
         "Cannot start processing: CPU usage too high"},
        {"not downloaded", [] {}, "base", "Model base is not downloaded"},
        {"not in the catalogue", [] {}, "huge", "Model huge not found"},
        {"recording", [] { qv::audio::IS_RECORDING = true; }, "tiny-q5_1",
         qv::audio::RECORDING_ACTIVE_MESSAGE},
    };
    for (const auto& c : cases) {
        // Every case starts from a machine and a flag that allow a start, so the one thing
        // arrange() changes is the reason for the refusal.
        machine->set_memory(16384, 4096);
        machine->set_cpus(std::vector<float>(8, 10.0f));
        qv::audio::IS_RECORDING = false;
        c.arrange();
        auto r = processor->start_processing(numbered_chunks(5), c.model);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
        auto st = processor->get_processing_status();
        EXPECT_EQ(st.completed_chunks, 2u) << c.what;
        EXPECT_EQ(st.pending_chunks, 0u) << c.what;
    }
    qv::audio::IS_RECORDING = false;
    // Creating the processor succeeds even with a factory that fails; the error comes out of
    // start_processing(), with its own prefix.
    auto broken = ParallelProcessor::create(
        workers(1), monitor,
        [] {
            return qv::expected<std::shared_ptr<WhisperEngine>, std::string>(
                qv::unexpected(std::string("no folder")));
        },
        timings);
    auto r = broken.first->start_processing(numbered_chunks(1), "tiny-q5_1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to create WhisperEngine: no folder");
}

// A limit of zero workers is not an error. The start succeeds, the chunks wait, and since the lock
// is held by a run's workers it is free at once.
TEST_F(Processor, NoWorkersMeansChunksStayPendingAndTheLockIsFree) {
    auto [processor, events] = make(std::make_shared<ChunkScriptBackend>(), workers(0, 3, false));
    ASSERT_TRUE(processor->start_processing(numbered_chunks(3), "tiny-q5_1"));
    EXPECT_EQ(processor->get_processing_status().pending_chunks, 3u);
    EXPECT_TRUE(qv::audio::try_acquire_batch_engine_lock());
}

// The two runs use different models, so the model name in a result tells which run decoded the
// chunk.
TEST_F(Processor, ASecondStartStopsTheFirstRunsWorkersFirst) {
    auto backend = std::make_shared<ScriptedWhisperBackend>();
    backend->hold_decodings();
    auto [processor, events] = make(backend, workers(1));
    ASSERT_TRUE(processor->start_processing(numbered_chunks(3), "tiny"));
    ASSERT_TRUE(backend->wait_for_held(1));
    // The second start blocks until the held decoding ends, and this thread is the one that
    // releases it, so the call needs a thread of its own.
    auto second = std::async(std::launch::async,
                             [&] { return processor->start_processing(numbered_chunks(2), "tiny-q5_1"); });
    // The second start waits for the first run's worker to finish its chunk.
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
    backend->release_decodings();
    ASSERT_TRUE(second.get());
    // Run 1: started, its chunk, stopped; then run 2's worker alone takes the new chunks.
    std::vector<std::string> models_after_second_start;
    int started = 0, stopped_before_second = 0;
    // The number of WorkerStarted events seen so far tells the runs apart. A stop is counted only
    // while that number is 1, so a final count of 1 proves the old worker ended before the new one
    // started. A chunk completed before the second start belongs to run 1 and is passed over.
    while (models_after_second_start.size() < 2) {
        auto e = events->recv_for(30s);
        ASSERT_TRUE(e);
        if (std::holds_alternative<WorkerStarted>(*e)) ++started;
        if (std::holds_alternative<WorkerStopped>(*e) && started == 1) ++stopped_before_second;
        if (auto* c = std::get_if<ChunkCompleted>(&*e); c && started == 2)
            models_after_second_start.push_back(c->result.model_name);
    }
    processor->stop_processing();
    EXPECT_EQ(started, 2);
    EXPECT_EQ(stopped_before_second, 1);
    EXPECT_EQ(models_after_second_start, (std::vector<std::string>{"tiny-q5_1", "tiny-q5_1"}));
    auto st = processor->get_processing_status();
    // The second run's counts replace the first's: 2 chunks in total, not 3 + 2, and the chunk
    // that run 1 completed is not included.
    EXPECT_EQ(st.total_chunks, 2u);
    EXPECT_EQ(st.completed_chunks, 2u);
}

TEST_F(Processor, AStopDuringAPauseLetsTheWorkerTakeAtMostOneMoreChunk) {
    auto backend = std::make_shared<ScriptedWhisperBackend>();
    backend->hold_decodings();
    // Resource checks are practically off, because a good check would lift the pause this test
    // depends on.
    auto [processor, events] = make(backend, workers(1, 3, false));
    ASSERT_TRUE(processor->start_processing(numbered_chunks(3), "tiny-q5_1"));
    ASSERT_TRUE(backend->wait_for_held(1));
    processor->pause_processing();
    EXPECT_TRUE(processor->get_processing_status().is_paused);
    backend->release_decodings();
    // A pause does not interrupt a decoding under way: chunk 2, already taken, still completes.
    auto first = next_event<ChunkCompleted>(*events);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->result.chunk_id, 2u);
    processor->stop_processing();
    auto st = processor->get_processing_status();
    EXPECT_LE(st.completed_chunks, 2u);  // chunk 2, and chunk 1 if the worker was waiting in the pause
    // Of three chunks at most two can be done, so at least chunk 0 is still waiting. A stop leaves
    // it pending and does not count it as failed.
    EXPECT_GE(st.pending_chunks, 1u);
    EXPECT_EQ(st.total_chunks, 3u);
    EXPECT_TRUE(st.is_stopped);
}

TEST_F(Processor, TheMonitoringTaskPausesAfterTheGuardAndResumesWhenResourcesRecover) {
    timings.pause_guard = 50ms;
    auto backend = std::make_shared<ScriptedWhisperBackend>();
    backend->hold_decodings();
    auto [processor, events] = make(backend, workers(1));
    ASSERT_TRUE(processor->start_processing(numbered_chunks(2), "tiny-q5_1"));
    // The held decoding keeps the run alive through all the pauses and resumes below; otherwise
    // the two chunks could be finished before the checks had acted.
    ASSERT_TRUE(backend->wait_for_held(1));
    machine->set_memory(16384, 14746);  // 90 %
    // next_event() discards the events it reads past, so this chain of waits also checks their
    // order: the constraint, the pause, then the resume.
    auto constraint = next_event<ResourceConstraint>(*events);
    ASSERT_TRUE(constraint);
    EXPECT_EQ(constraint->reason, "Memory usage too high");
    ASSERT_TRUE(next_event<ProcessingPaused>(*events));
    EXPECT_TRUE(processor->get_processing_status().is_paused);

    machine->set_memory(16384, 8192);  // 50 %
    ASSERT_TRUE(next_event<ProcessingResumed>(*events));
    EXPECT_FALSE(processor->get_processing_status().is_paused);

    // A pause by hand is lifted by the next good check too.
    processor->pause_processing();
    // A pause by hand sends the same event as one made by the monitoring task. Memory is at 50 %
    // by now, so the next check, 20 ms apart, finds nothing against resuming.
    ASSERT_TRUE(next_event<ProcessingPaused>(*events));
    ASSERT_TRUE(next_event<ProcessingResumed>(*events));
    backend->release_decodings();
    processor->stop_processing();
}

TEST_F(Processor, NoResourcePauseWithinTheGuard) {
    auto backend = std::make_shared<ScriptedWhisperBackend>();
    backend->hold_decodings();
    auto [processor, events] = make(backend, workers(1));
    ASSERT_TRUE(processor->start_processing(numbered_chunks(1), "tiny-q5_1"));
    ASSERT_TRUE(backend->wait_for_held(1));
    machine->set_memory(16384, 14746);
    // The count is taken after the memory was raised, so the three further refreshes all read the
    // new value.
    const std::size_t refreshes = machine->refreshes();
    ASSERT_TRUE(machine->wait_for_refreshes(refreshes + 3));  // three checks saw 90 %
    EXPECT_FALSE(processor->get_processing_status().is_paused);
    backend->release_decodings();
    processor->stop_processing();
    // The status shows only one moment. Emptying the channel after the stop would also reveal a
    // pause that came later or had already been lifted.
    std::vector<ProcessingEvent> seen;
    while (auto e = events->recv_for(0ms)) seen.push_back(*e);
    for (const auto& e : seen) EXPECT_FALSE(std::holds_alternative<ProcessingPaused>(e));
}

TEST_F(Processor, AnAttemptOverTheLimitFailsAsATimeout) {
    timings.attempt_limit = 30ms;
    auto backend = std::make_shared<ScriptedWhisperBackend>();
    backend->hold_decodings();
    // With no retries allowed, the first timeout is final and a single event settles the chunk.
    auto [processor, events] = make(backend, workers(1, 0));
    ASSERT_TRUE(processor->start_processing(numbered_chunks(1), "tiny-q5_1"));
    auto failed = next_event<ChunkFailed>(*events);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->failure.error, "Transcription timeout for chunk 0");
    EXPECT_FALSE(failed->failure.will_retry);
    // The stop returns although the decoding is still held, as the worker no longer waits for an
    // attempt it has given up.
    processor->stop_processing();
    EXPECT_EQ(processor->get_processing_status().failed_chunks, 1u);
    // The abandoned decoding still runs whisper.cpp, so the run's lock stays held until it ends.
    EXPECT_FALSE(qv::audio::try_acquire_batch_engine_lock());
    backend->release_decodings();
    // Releasing the decoding does not end it at that instant, so a single try here could still
    // find the lock taken.
    auto after = qv::audio::acquire_engine_lifecycle_lock();
    EXPECT_TRUE(after.holds_lock());
}

TEST_F(Processor, AStartCountsEachWorkerAsAWholeCopyOfTheModel) {
    qv::test::make_catalogue_stub(models, "large-v3-turbo");  // 1549 MB
    machine->set_memory(16384, 8192);                         // 8192 MB available: 3 copies fit
    auto backend = std::make_shared<ChunkScriptBackend>();
    // Atomic because workers may call the factory at the same time. It is declared before the
    // processor and so outlives it, which the capture by reference needs.
    std::atomic<int> engines{0};
    auto factory = [&, inner = qv::test::scripted_factory(models, backend)] {
        ++engines;
        return inner();
    };
    // Four workers are asked for, which the general limit of four allows, so only the memory can
    // bring the number down to three.
    auto [processor, events] = ParallelProcessor::create(workers(4, 3, false), monitor, factory, timings);
    ASSERT_TRUE(processor->start_processing(numbered_chunks(6), "large-v3-turbo"));
    ASSERT_TRUE(settle(*events, 6));
    processor->stop_processing();
    EXPECT_EQ(engines.load(), 1 + 3);  // the start's discovery, then one per worker
}

// The limit applies when the processor is created, before any start, and holds although this
// machine has eight cores.
TEST_F(Processor, WorkersAreCappedAtFour) {
    auto [processor, events] = make(std::make_shared<ChunkScriptBackend>(), workers(16));
    EXPECT_EQ(processor->max_workers(), 4u);
}

TEST_F(Processor, ChunksReadFromObjectsOrArraysAndNameWhatIsMissing) {
    // The array form gives the fields by position: id, data, sample rate, start time, duration.
    // Writing the chunk back yields the object form. 0.5 and -0.25 are exact in binary, so they
    // can be compared and printed without rounding.
    auto chunk = AudioChunk::from_json(Json::parse(R"([7,[0.5,-0.25],16000,10.0,2.5])"));
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->id, 7u);
    EXPECT_EQ(chunk->data, (std::vector<float>{0.5f, -0.25f}));
    EXPECT_EQ(chunk->to_json().dump(),
              R"({"id":7,"data":[0.5,-0.25],"sample_rate":16000,"start_time_ms":10.0,"duration_ms":2.5})");
    // An unknown key is ignored and empty data is accepted; only an absent field is an error.
    auto extra = AudioChunk::from_json(
        Json::parse(R"({"id":1,"data":[],"sample_rate":8000,"start_time_ms":0,"duration_ms":0,"x":1})"));
    EXPECT_TRUE(extra);
    auto missing = AudioChunk::from_json(
        Json::parse(R"({"id":1,"sample_rate":8000,"start_time_ms":0,"duration_ms":0})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "missing field `data`");
}

}  // namespace
}  // namespace qv::whisper_engine
