/*
 * Runs the transcription task end to end against scripted engines and checks the exact events it
 * emits. Audio chunks go into a channel, the task passes them to an engine, and an event recorder
 * collects what comes out: errors, progress, transcripts, the queue-complete notice and chunk
 * loss. Scripted answers are used up in call order, so the order of sends decides which chunk gets
 * which text. Results are read after the task has ended, unless a test holds the engine or the
 * model load on purpose to look at a state in between.
 */
#include "audio/transcription/transcription_task.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "audio/transcription/transcript_update.hpp"
#include "transcription_fakes.hpp"

namespace {

using namespace qv::audio;
using namespace qv::audio::transcription;
using qv::test::EventRecorder;
using qv::test::Latch;
using qv::test::ScriptedParakeet;

// The id sets the start time, at two seconds per id: chunk 3 starts at 6.0 s. With the default
// 16000 samples at 16000 Hz a chunk lasts one second, so neighbouring chunks have distinct start
// times and never overlap.
AudioChunk speech(std::uint64_t id, std::optional<std::string> label = "mic", std::size_t samples = 16000,
                  std::uint32_t rate = 16000) {
    AudioChunk c;
    c.samples.assign(samples, 0.1f);
    c.sample_rate = rate;
    c.timestamp = static_cast<double>(id) * 2.0;
    c.chunk_id = id;
    c.speaker_label = std::move(label);
    return c;
}

// Stands in for live translation. A test sets the evidence or the throw flag before the task
// starts, and reads the recorded vectors once the task has ended, which is why those reads take no
// lock.
class RecordingHooks : public LiveTranslationHooks {
public:
    std::optional<PitchEvidence> evidence;
    bool throw_on_analyze = false;
    std::vector<std::string> observed;
    std::vector<std::pair<std::uint64_t, std::string>> fragments;  // sequence id, label

    // The throw comes before the evidence is looked at, so one flag is enough to make a worker
    // fail in the middle of a chunk.
    std::optional<PitchEvidence> analyze_pitch_with_spans(const float*, std::size_t, std::uint32_t) override {
        if (throw_on_analyze) throw std::runtime_error("analysis broke");
        return evidence;
    }
    void observe(const std::string&, const std::string& label, std::optional<PitchEvidence>) override {
        std::lock_guard lock(mutex);
        observed.push_back(label);
    }
    // Keeps the sequence id next to the label so that a test can match a fragment to the
    // transcript update that carries the same id.
    void on_final_fragment(qv::shell::EventEmitter&, const std::string&, std::uint64_t seq,
                           const std::string&, const std::string& label, double, bool,
                           std::optional<std::string>) override {
        std::lock_guard lock(mutex);
        fragments.emplace_back(seq, label);
    }
    // Does nothing, so idle flushing never adds an entry to the recorded fragments.
    void flush_idle_fragments(qv::shell::EventEmitter&, const std::string&, double) override {}
    // Guards the two vectors that the hooks append to. The evidence and the throw flag are not
    // covered and must not change while a task runs.
    std::mutex mutex;
};

class ScriptedProvider : public TranscriptionProvider {
public:
    // Needs one entry for each transcribe call, because front() on an empty deque is undefined
    // behaviour.
    std::deque<qv::expected<ProviderTranscript, TranscriptionError>> answers;
    // The result is set before the future is handed out, so a caller that waits on it returns at
    // once.
    std::future<qv::expected<ProviderTranscript, TranscriptionError>> transcribe(
        std::vector<float>, std::optional<std::string>) override {
        std::promise<qv::expected<ProviderTranscript, TranscriptionError>> p;
        // The answer has to be copied into the promise before pop_front destroys it.
        p.set_value(answers.front());
        answers.pop_front();
        return p.get_future();
    }
    // Reports a loaded model every time, so a "model not loaded" outcome in these tests can come
    // from a scripted answer alone.
    std::future<bool> is_model_loaded() override {
        std::promise<bool> p;
        p.set_value(true);
        return p.get_future();
    }
    std::future<std::optional<std::string>> get_current_model() override {
        std::promise<std::optional<std::string>> p;
        p.set_value("scripted");
        return p.get_future();
    }
    const std::string& provider_name() const override { return name_; }

private:
    std::string name_ = "Scripted";
};

// Event names of the worker and publisher, without the dispatcher's queue-complete (whose place
// depends on when the input closed).
std::vector<std::string> worker_events(const EventRecorder& events) {
    std::vector<std::string> out;
    for (auto& n : events.names())
        if (n != "transcription-queue-complete") out.push_back(n);
    return out;
}

// Holds what one run shares between test and task. Members are destroyed in reverse order, so the
// task, declared last, goes first, while the recorder and the channel still exist.
struct TaskRun {
    std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
    qv::rt::Channel<AudioChunk> chunks = qv::rt::Channel<AudioChunk>::unbounded();
    std::unique_ptr<TranscriptionTask> task;

    void start(std::optional<TranscriptionEngine> engine,
               std::shared_ptr<LiveTranslationHooks> hooks = nullptr) {
        // The speech-detected state is reset through a free function, not through a task, so it
        // can outlive one. Without this call an earlier test could keep the event from appearing
        // in this run.
        reset_speech_detected();
        // The empty fourth field is the one where the streaming test puts its loop; left empty,
        // the task takes the chunk path. The channel goes in by copy, and sends on the test's own
        // copy after the start still reach the task.
        TranscriptionTaskInputs in{events, std::move(engine), "rec-1", {}, chunks, std::move(hooks), {}};
        TranscriptionTaskOptions options;
        options.loss_check_interval = std::chrono::milliseconds(1);
        task = TranscriptionTask::start(std::move(in), options);
    }
    // Closes the input before waiting, since an open channel could still bring chunks and the task
    // could not know that it is done. A failed ASSERT here returns from this helper only, not from
    // the test that called it.
    void finish() {
        chunks.close();
        ASSERT_TRUE(task->wait_for(std::chrono::seconds(60)));
    }
};

TEST(TranscriptionTask, FiveQueuedChunksGiveOrderedUpdatesProgressAndOneSpeechDetected) {
    auto engine = std::make_shared<ScriptedParakeet>();
    // Declared before the run, so it is destroyed after the task whose engine waits on it by
    // reference.
    Latch release;
    engine->set_gate([&] { release.wait(); });
    TaskRun run;
    run.start(TranscriptionEngine::parakeet(engine));
    for (std::uint64_t i = 0; i < 5; ++i) run.chunks.send(speech(i));
    run.chunks.close();
    // This event arrives while the gate still holds the engine. It proves that all five chunks
    // were counted before the first one finished, which is what makes the first progress read 1/5
    // and not, say, 1/2.
    ASSERT_TRUE(run.events->wait_for("transcription-queue-complete", 1));
    release.open();
    ASSERT_TRUE(run.task->wait_for(std::chrono::seconds(60)));

    auto progress = run.events->named("transcription-progress");
    ASSERT_EQ(progress.size(), 5u);
    // Comparing the dumped text checks the key order and the number format as well as the values.
    EXPECT_EQ(qv::json::dump(progress[0].payload),
              R"j({"chunks_completed":1,"chunks_queued":5,"message":"Worker 0 processing... (1/5)",)j"
              R"("progress_percentage":20,"worker_id":0})");
    // With the queue fixed at five, the percentages are 20, 40, 60, 80 and 100.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(progress[i].payload["progress_percentage"], 20 * (i + 1));

    auto updates = run.events->named("transcript-update");
    ASSERT_EQ(updates.size(), 5u);
    // Ids are checked relative to the first one, so the test does not depend on where the
    // numbering begins; they only have to be consecutive.
    auto first_seq = updates[0].payload["sequence_id"].get<std::uint64_t>();
    for (std::size_t i = 0; i < updates.size(); ++i) {
        const auto& u = updates[i].payload;
        std::vector<std::string> keys;
        for (auto& [k, v] : u.items()) keys.push_back(k);
        EXPECT_EQ(keys,
                  (std::vector<std::string>{"recording_session_id", "text", "timestamp", "source",
                                            "sequence_id", "chunk_start_time", "is_partial", "confidence",
                                            "audio_start_time", "audio_end_time", "duration"}));
        EXPECT_EQ(u["sequence_id"].get<std::uint64_t>(), first_seq + i);
        // The start times come from the chunk timestamps, here 0, 2, 4, 6 and 8 seconds, and not
        // from adding up the one-second durations.
        EXPECT_EQ(u["audio_start_time"].get<double>(), 2.0 * static_cast<double>(i));
    }
    EXPECT_NE(qv::json::dump(updates[0].payload).find(R"("source":"mic","sequence_id")"), std::string::npos);
    // Searches the text because a float 0.85 widened to double would print as 0.8500000238418579,
    // and JSON readers would see that long number.
    EXPECT_NE(qv::json::dump(updates[0].payload).find(R"("confidence":0.85,)"), std::string::npos);
    EXPECT_EQ(run.events->named("speech-detected").size(), 1u);

    auto complete = run.events->named("transcription-queue-complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(qv::json::dump(complete[0].payload),
              R"({"message":"5 chunks queued for processing - waiting for completion","total_chunks":5})");
    EXPECT_TRUE(run.events->named("transcript-chunk-loss-detected").empty());
}

TEST(TranscriptionTask, NoEngineGivesOneActionableErrorAndNothingElse) {
    TaskRun run;
    run.start(std::nullopt);
    run.chunks.send(speech(0));
    run.finish();
    // The list has a single entry, so the queue-complete event is absent too, even though a chunk
    // was sent. The ASSERT also protects the access to the first event below.
    ASSERT_EQ(run.events->names(), std::vector<std::string>{"transcription-error"});
    EXPECT_EQ(
        qv::json::dump(run.events->all()[0].payload),
        R"({"actionable":true,"error":"The selected transcription engine was not prepared.","phase":"active",)"
        R"("userMessage":"Recording failed: Unable to initialize speech recognition. Please check your model settings."})");
}

TEST(TranscriptionTask, FailuresEmptyChunksAndBlankTextAreCountedWithoutUpdates) {
    auto engine = std::make_shared<ScriptedParakeet>();
    // Three answers serve four chunks: chunk 0 takes the failure, chunk 1 has no samples and takes
    // none, chunk 2 takes the blank text and chunk 3 takes "fine".
    engine->script({qv::unexpected(std::string("decoder broke")), std::string("  \n "), std::string("fine")});
    TaskRun run;
    run.start(TranscriptionEngine::parakeet(engine));
    run.chunks.send(speech(0));
    run.chunks.send(speech(1, "mic", 0));  // no samples: no engine call
    run.chunks.send(speech(2));
    run.chunks.send(speech(3, std::nullopt));
    run.finish();

    EXPECT_EQ(engine->sample_counts().size(), 3u);
    // The update comes from the publisher's thread, so only its place after the speech is fixed.
    auto names = worker_events(*run.events);
    const auto update_at = std::find(names.begin(), names.end(), "transcript-update");
    ASSERT_NE(update_at, names.end());
    // If speech-detected never came, find would return the end, whose offset is larger than any
    // index the update can have, so the check fails in that case as well.
    EXPECT_GT(update_at - names.begin(),
              std::find(names.begin(), names.end(), "speech-detected") - names.begin());
    // The update is removed because its place varies between runs; what remains comes in a fixed
    // order and can be compared whole.
    names.erase(update_at);
    // The failed chunk gives error, warning and progress; the blank one gives progress only.
    // Speech-detected comes just before the last progress, so blank text does not count as
    // detected speech.
    EXPECT_EQ(names, (std::vector<std::string>{"transcription-error", "transcription-warning",
                                               "transcription-progress", "transcription-progress",
                                               "speech-detected", "transcription-progress"}));
    auto error = run.events->named("transcription-error")[0].payload;
    EXPECT_EQ(qv::json::dump(error),
              R"({"actionable":false,"error":"Transcription engine failed: decoder broke","phase":"active",)"
              R"("userMessage":"Transcription failed: Transcription engine failed: decoder broke"})");
    // The warning's payload is a bare JSON string, unlike the error's object.
    EXPECT_EQ(run.events->named("transcription-warning")[0].payload,
              qv::Json("Transcription engine failed: decoder broke"));
    auto update = run.events->named("transcript-update")[0].payload;
    // Chunk 3 was sent without a speaker label, and "Audio" is the source used in that case.
    EXPECT_EQ(update["source"], "Audio");
    EXPECT_EQ(update["text"], "fine");
    auto last = run.events->named("transcription-progress").back().payload;
    EXPECT_EQ(last["chunks_completed"], 4u) << "the empty chunk is counted without a progress event";
    EXPECT_EQ(last["progress_percentage"], 100u);
    EXPECT_TRUE(run.events->named("transcript-chunk-loss-detected").empty());
}

TEST(TranscriptionTask, ResamplesOtherRatesButTimesTheChunkAsReceived) {
    auto engine = std::make_shared<ScriptedParakeet>();
    TaskRun run;
    run.start(TranscriptionEngine::parakeet(engine));
    // 48000 samples at 48000 Hz are one second of sound, so about 16000 samples should reach the
    // engine.
    run.chunks.send(speech(0, "system", 48000, 48000));
    run.finish();
    ASSERT_EQ(engine->sample_counts().size(), 1u);
    // The tolerance of two samples leaves room for rounding at the edges of the resampled block.
    EXPECT_NEAR(static_cast<double>(engine->sample_counts()[0]), 16000.0, 2.0);
    auto update = run.events->named("transcript-update").at(0).payload;
    // The duration must pair a sample count with its own rate: 48000 / 48000 is 1.0 s, while the
    // resampled 16000 divided by the old rate would give 0.33 s.
    EXPECT_DOUBLE_EQ(update["duration"].get<double>(), 1.0);
    EXPECT_DOUBLE_EQ(update["audio_end_time"].get<double>(), 1.0);
}

TEST(TranscriptionTask, ProviderResultsKeepTheirKindPartialFlagAndConfidence) {
    auto provider = std::make_shared<ScriptedProvider>();
    provider->answers.push_back(qv::unexpected(TranscriptionError::model_not_loaded()));
    // The spaces around the text are there to show that it is trimmed before it is published.
    provider->answers.push_back(ProviderTranscript{" partial words ", 0.5f, true});
    provider->answers.push_back(ProviderTranscript{"final words", std::nullopt, false});
    auto hooks = std::make_shared<RecordingHooks>();
    // Set before the start, so every analysis in this run returns the same evidence.
    hooks->evidence = PitchEvidence{6, 120.0f, 0.95f, {{0.0, 0.5}}};
    TaskRun run;
    run.start(TranscriptionEngine::provider(provider), hooks);
    run.chunks.send(speech(0));
    run.chunks.send(speech(1, "system"));
    run.chunks.send(speech(2, "mic"));
    run.finish();

    // ModelNotLoaded: the error event only, no warning and no progress.
    auto names = worker_events(*run.events);
    EXPECT_EQ(names[0], "transcription-error");
    EXPECT_EQ(std::count(names.begin(), names.end(), "transcription-warning"), 0);
    // Three chunks went in, but the one that met the unloaded model gives no progress event, which
    // leaves two.
    EXPECT_EQ(run.events->named("transcription-progress").size(), 2u);
    auto updates = run.events->named("transcript-update");
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0].payload["text"], "partial words");
    EXPECT_EQ(updates[0].payload["is_partial"], true);
    EXPECT_NE(qv::json::dump(updates[0].payload).find(R"("confidence":0.5,)"), std::string::npos);
    EXPECT_EQ(updates[1].payload["is_partial"], false);
    // Only the final result goes to translation; a mic chunk is observed as "mic" without a timeline.
    ASSERT_EQ(hooks->fragments.size(), 1u);
    // The fragment carries the id of the second update, so a translation can be tied back to the
    // transcript line it belongs to.
    EXPECT_EQ(hooks->fragments[0].first, updates[1].payload["sequence_id"].get<std::uint64_t>());
    EXPECT_EQ(hooks->fragments[0].second, "mic");
    EXPECT_EQ(hooks->observed, std::vector<std::string>{"mic"});
}

TEST(TranscriptionTask, NoSpeechReportsZeroChunks) {
    auto engine = std::make_shared<ScriptedParakeet>();
    TaskRun run;
    run.start(TranscriptionEngine::parakeet(engine));
    // The channel closes without a single send; the task still reports its queue as complete, with
    // a total of zero and no progress.
    run.finish();
    EXPECT_EQ(run.events->names(), std::vector<std::string>{"transcription-queue-complete"});
    EXPECT_EQ(run.events->all()[0].payload["total_chunks"], 0u);
}

TEST(TranscriptionTask, AWorkerThatFailsIsReportedAsChunkLoss) {
    auto engine = std::make_shared<ScriptedParakeet>();
    auto hooks = std::make_shared<RecordingHooks>();
    // The exception leaves the hook inside the worker, before the first chunk can be counted as
    // completed.
    hooks->throw_on_analyze = true;
    TaskRun run;
    run.start(TranscriptionEngine::parakeet(engine), hooks);
    run.chunks.send(speech(0));
    run.chunks.send(speech(1));
    run.finish();
    auto loss = run.events->named("transcript-chunk-loss-detected");
    // Both losses are told in one event: two queued minus none completed gives two lost, including
    // the second chunk, which did not cause the failure.
    ASSERT_EQ(loss.size(), 1u);
    EXPECT_EQ(qv::json::dump(loss[0].payload),
              R"({"chunks_completed":0,"chunks_lost":2,"chunks_queued":2,)"
              R"("message":"Some transcript chunks may have been lost during shutdown"})");
}

// Speech cut while the model is still loading waits in the task and is transcribed, in arrival
// order, once the load has ended; the input may even end before the load does.
TEST(TranscriptionTask, SpeechThatArrivesWhileTheModelLoadsIsTranscribedOnceItHasLoaded) {
    auto engine = std::make_shared<qv::test::SlowLoadingParakeet>();
    engine->script({std::string("first words"), std::string("second"), std::string("third")});
    // The load has to begin before the task starts, so that the task finds it already under way.
    ASSERT_TRUE(engine->begin_load_model("tiny"));
    TaskRun run;
    run.start(TranscriptionEngine::parakeet(engine));
    for (std::uint64_t i = 0; i < 3; ++i) run.chunks.send(speech(i));
    run.chunks.close();
    // The queue-complete event comes before the release, so taking in chunks does not wait for the
    // load.
    ASSERT_TRUE(run.events->wait_for("transcription-queue-complete", 1));
    EXPECT_TRUE(engine->sample_counts().empty()) << "nothing runs before the model has loaded";
    // A zero timeout only polls: the input has ended, yet the task is still alive because it holds
    // three chunks.
    EXPECT_FALSE(run.task->wait_for(std::chrono::milliseconds(0)));

    engine->release();
    ASSERT_TRUE(run.task->wait_for(std::chrono::seconds(60)));
    // One entry means that the task waited for the load already running and did not begin another.
    EXPECT_EQ(engine->loads(), std::vector<std::string>{"tiny"});
    auto updates = run.events->named("transcript-update");
    ASSERT_EQ(updates.size(), 3u);
    const char* texts[] = {"first words", "second", "third"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(updates[i].payload["text"], texts[i]);
        EXPECT_EQ(updates[i].payload["audio_start_time"].get<double>(), 2.0 * static_cast<double>(i));
    }
    EXPECT_TRUE(run.events->named("transcription-error").empty());
    EXPECT_TRUE(run.events->named("transcript-chunk-loss-detected").empty());
}

// A load that fails after the recording has started is told once, as a start without an engine is;
// the held speech is then dropped like any chunk without a model, and the counts still balance.
TEST(TranscriptionTask, ALoadThatFailsIsReportedOnceAndItsHeldSpeechIsCounted) {
    auto engine = std::make_shared<qv::test::SlowLoadingParakeet>();
    // The engine has no usable model and its load is set to fail, so the release below ends the
    // load in an error.
    engine->set_loaded(false);
    engine->set_load_error("Failed to load Parakeet model tiny: ORT error");
    ASSERT_TRUE(engine->begin_load_model("tiny"));
    TaskRun run;
    run.start(TranscriptionEngine::parakeet(engine));
    run.chunks.send(speech(0));
    run.chunks.send(speech(1));
    engine->release();
    run.finish();
    // With two chunks held there is still one error, and neither a warning nor progress. The chunk
    // loss event is absent too, which shows that the dropped chunks were counted.
    EXPECT_EQ(worker_events(*run.events), std::vector<std::string>{"transcription-error"});
    EXPECT_EQ(
        qv::json::dump(run.events->named("transcription-error")[0].payload),
        R"({"actionable":true,"error":"Failed to load Parakeet model tiny: ORT error","phase":"active",)"
        R"("userMessage":"Recording failed: Unable to initialize speech recognition. Please check your model settings."})");
    EXPECT_TRUE(engine->sample_counts().empty());
}

// What is held during a load is bounded: past five minutes of audio the oldest chunk goes.
TEST(TranscriptionTask, SpeechHeldDuringALoadDropsItsOldestBeyondFiveMinutes) {
    auto engine = std::make_shared<qv::test::SlowLoadingParakeet>();
    ASSERT_TRUE(engine->begin_load_model("tiny"));
    TaskRun run;
    run.start(TranscriptionEngine::parakeet(engine));
    // 200 s alone fits within the 300 s limit; adding 101 s makes 301 s, so chunk 0 is dropped and
    // 101 s remain.
    run.chunks.send(speech(0, "mic", 16000 * 200));
    run.chunks.send(speech(1, "mic", 16000 * 101));
    run.chunks.close();
    // Waiting here makes sure both chunks were taken in before the load ends. Released earlier,
    // chunk 0 could be transcribed before chunk 1 pushed it out.
    ASSERT_TRUE(run.events->wait_for("transcription-queue-complete", 1));
    engine->release();
    ASSERT_TRUE(run.task->wait_for(std::chrono::seconds(60)));
    EXPECT_EQ(engine->sample_counts(), std::vector<std::size_t>{16000 * 101});
    auto updates = run.events->named("transcript-update");
    ASSERT_EQ(updates.size(), 1u);
    // 2.0 s is the timestamp of chunk 1, which shows that the newer chunk survived.
    EXPECT_EQ(updates[0].payload["audio_start_time"].get<double>(), 2.0);
    // A chunk dropped by the limit is part of the normal accounting and is not reported as loss.
    EXPECT_TRUE(run.events->named("transcript-chunk-loss-detected").empty());
}

TEST(TranscriptionTask, CancellingDropsWhatIsQueued) {
    auto engine = std::make_shared<ScriptedParakeet>();
    Latch release;
    engine->set_gate([&] { release.wait(); });
    TaskRun run;
    run.start(TranscriptionEngine::parakeet(engine));
    run.chunks.send(speech(0));
    run.chunks.send(speech(1));
    while (engine->sample_counts().empty()) std::this_thread::yield();
    // The loop above has seen the first chunk enter the engine, where the gate holds it.
    // Cancelling before the gate opens means its result returns to a task that is already
    // cancelled; the other order could let an update through.
    run.task->cancel();
    release.open();
    ASSERT_TRUE(run.task->wait_for(std::chrono::seconds(60)));
    EXPECT_TRUE(run.events->named("transcript-update").empty());
    // One call means the second chunk, still queued at the cancel, never reached the engine.
    EXPECT_EQ(engine->sample_counts().size(), 1u);
}

// Passes a loop in the inputs, and the task runs that in place of the chunk worker. The call
// returns only after the loop has ended, so the flags captured by reference can be read straight
// away.
TEST(TranscriptionTask, StreamingPathRunsItsLoopAndNoneOfTheChunkEvents) {
    bool ran = false;
    bool own_token = false;
    qv::rt::CancellationToken cancel;
    auto events = std::make_shared<EventRecorder>();
    auto chunks = qv::rt::Channel<AudioChunk>::unbounded();
    // A chunk is waiting and the channel is never closed, yet the call returns, because the chunk
    // path does not read it.
    chunks.send(speech(0));
    TranscriptionTaskInputs in{events,
                               std::nullopt,
                               "rec-1",
                               [&](std::shared_ptr<LiveTranslationHooks>, qv::rt::CancellationToken token) {
                                   ran = true;
                                   own_token = token == cancel;  // the stop's cancellation reaches the loop
                               },
                               chunks,
                               nullptr,
                               {}};
    start_transcription_task(std::move(in), {}, cancel);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(own_token);
    // There is no engine either, but the error that the chunk path would send for that does not
    // appear.
    EXPECT_TRUE(events->all().empty());
}

}  // namespace
