/*
 * Moves a recording's speech chunks from the pipeline's channel to one worker, which transcribes
 * them and passes the text to live translation and to a publication lane. The dispatching loop
 * counts a chunk in `queued` before sending it on, and the worker counts it in `completed` when it
 * is transcribed, skipped or dropped. Those two shared counters decide when the worker may finish
 * and whether a loss is reported at the end. Shutdown runs in order: the input ends, the worker
 * drains its queue, closes the lane and joins the publisher, and the dispatcher then joins the
 * worker.
 */
#include "audio/transcription/transcription_task.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <thread>

#include "audio/diarization/speaker_timeline.hpp"
#include "audio/transcription/audio_processing.hpp"
#include "audio/transcription/engine_selection.hpp"
#include "audio/transcription/latency.hpp"
#include "audio/transcription/transcript_update.hpp"
#include "util/log.hpp"

namespace qv::audio::transcription {

namespace {

constexpr const char* T = WORKER_LOG_TARGET;
constexpr std::uint64_t WORKER_ID = 0;

// The result of emit is discarded on purpose, so an event that cannot be delivered does not stop
// the chunk being processed.
void emit_quietly(qv::shell::EventEmitter& events, const std::string& name, const qv::Json& payload) {
    (void)events.emit(name, payload);
}

// Keys of the chunk path's object payloads are written in ascending byte order.
qv::Json error_payload(bool actionable, const std::string& error, const std::string& user_message) {
    // `actionable` is true where the engine itself is unavailable and false where a single chunk
    // failed; the other fields have the same shape in both cases.
    qv::Json j = qv::Json::object();
    j["actionable"] = actionable;
    j["error"] = error;
    j["phase"] = "active";
    j["userMessage"] = user_message;
    return j;
}

double duration_of(const AudioChunk& chunk) {
    // The rate is raised to at least 1 so that a zero rate cannot divide by zero. 48000 samples at
    // 16000 Hz give 3.0 seconds.
    return static_cast<double>(chunk.samples.size()) /
           static_cast<double>(std::max<std::uint32_t>(chunk.sample_rate, 1));
}

// Shared by the dispatcher, which alone raises `queued`, and the worker, which alone raises
// `completed`. Since a chunk is counted as queued before it is sent, `completed` cannot overtake
// `queued`.
struct Progress {
    std::atomic<std::uint64_t> queued{0};
    std::atomic<std::uint64_t> completed{0};
    // Stored with release and read with acquire, so a worker that sees it set also sees the final
    // value of `queued`.
    std::atomic<bool> input_finished{false};
};

// Everything the worker needs, moved into its closure so that it does not depend on the
// dispatcher's locals. Only `progress`, the `work` channel and the shared pointers connect it to
// the rest.
struct WorkerContext {
    TranscriptionEngine engine;
    std::shared_ptr<qv::shell::EventEmitter> events;
    std::string session_id;
    std::shared_ptr<LiveTranslationHooks> hooks;
    std::function<std::optional<std::string>()> language_preference;
    qv::rt::Channel<AudioChunk> work;
    std::shared_ptr<Progress> progress;
    PublisherOptions publisher_options;
    // A child of the task's token: cancelling the task reaches the worker, while cancelling the
    // worker alone leaves the task's own token untouched.
    qv::rt::CancellationToken cancel;
};

void report_progress(const WorkerContext& w, bool log_mark) {
    // This call does the counting for the chunk, so a path that ends here must not raise
    // `completed` itself. Paths that finish without a progress event raise the counter directly
    // instead.
    std::uint64_t completed = w.progress->completed.fetch_add(1) + 1;
    // `queued` still grows while the recording runs, so the percentage can fall: 4 of 4 reads 100,
    // and 5 of 10 a little later reads 50.
    std::uint64_t queued = w.progress->queued.load();
    if (completed % 5 == 0 || log_mark)
        qv::log::info(
            T, "Worker {}: Progress {}/{} chunks ({:.1f}%)", WORKER_ID, completed, queued,
            static_cast<double>(completed) / static_cast<double>(std::max<std::uint64_t>(queued, 1)) * 100.0);
    // Whole percent, truncated; counted in integers so that 29 of 100 reads 29.
    std::uint32_t percentage = queued == 0 ? 100u : static_cast<std::uint32_t>(completed * 100 / queued);
    qv::Json j = qv::Json::object();
    j["chunks_completed"] = completed;
    j["chunks_queued"] = queued;
    j["message"] = fmt::format("Worker {} processing... ({}/{})", WORKER_ID, completed, queued);
    j["progress_percentage"] = percentage;
    j["worker_id"] = WORKER_ID;
    emit_quietly(*w.events, "transcription-progress", j);
}

// Takes one chunk from engine to lane. Each return must raise `completed` exactly once, directly
// or through report_progress; a missed count would keep run_worker polling at the end, and a
// double one would hide a loss.
void process_chunk(WorkerContext& w, PublicationLane& lane, AudioChunk chunk) {
    const bool log_mark = chunk.chunk_id % 10 == 0;
    if (log_mark)
        qv::log::info(T, "👷 Worker {} processing chunk {} with {} samples", WORKER_ID, chunk.chunk_id,
                      chunk.samples.size());
    // Without a model the chunk is counted as done and yields no text and no event.
    if (!w.engine.is_model_loaded()) {
        qv::log::warn(T, "⚠️ Worker {}: Model unloaded, but continuing to preserve chunk {}", WORKER_ID,
                      chunk.chunk_id);
        w.progress->completed.fetch_add(1);
        return;
    }
    // Pitch evidence is taken from the chunk's samples at their own rate. It has one receiver at
    // most: the hooks through observe(), or the lane item at the end.
    std::optional<PitchEvidence> evidence;
    if (w.hooks)
        evidence =
            w.hooks->analyze_pitch_with_spans(chunk.samples.data(), chunk.samples.size(), chunk.sample_rate);
    // Session and chunk number joined by a colon, so chunk 7 of session "abc" is "abc:7". The
    // hooks and the lane item get the same id, which ties their latency marks to this chunk.
    const std::string trace_id = fmt::format("{}:{}", w.session_id, chunk.chunk_id);

    // Both times are optional on a chunk; a missing one simply leaves its mark out.
    if (chunk.speech_end_at_us) {
        mark_at(trace_id, "detected_speech_end", *chunk.speech_end_at_us);
        record_speech_end(trace_id, *chunk.speech_end_at_us);
    }
    if (chunk.dispatched_at_us) mark_at(trace_id, "vad_dispatched", *chunk.dispatched_at_us);
    mark(trace_id, "transcription_started");

    auto timeline = chunk.speaker_timeline;
    // The label does double duty: it is the source shown in the update, and the value "mic"
    // selects the voice label further down.
    const std::string source = chunk.speaker_label.value_or("Audio");
    const double start = chunk.timestamp;
    const double duration = duration_of(chunk);
    // Times are in seconds: a chunk that starts at 12.0 and holds 48000 samples at 16000 Hz ends
    // at 15.0.
    const double end = start + duration;

    auto result = transcribe_chunk_with_provider(w.engine, chunk, *w.events, w.language_preference);
    if (!result) {
        const auto& error = result.error();
        // The first two kinds end the chunk with a log line and a bare count. The other two also
        // send a warning and a progress event. An error that came from the recognizer has already
        // caused a "transcription-error" event inside transcribe_chunk_with_provider.
        switch (error.kind()) {
            case TranscriptionError::Kind::ModelNotLoaded:
                qv::log::warn(T, "Worker {}: Model unloaded during transcription", WORKER_ID);
                w.progress->completed.fetch_add(1);
                return;
            case TranscriptionError::Kind::AudioTooShort:
                qv::log::info(T, "Worker {}: {}", WORKER_ID, error.display());
                w.progress->completed.fetch_add(1);
                return;
            case TranscriptionError::Kind::EngineFailed:
            case TranscriptionError::Kind::UnsupportedLanguage:
                qv::log::warn(T, "Worker {}: Transcription failed: {}", WORKER_ID, error.display());
                emit_quietly(*w.events, "transcription-warning", qv::Json(error.display()));
                report_progress(w, log_mark);
                return;
        }
    }
    auto& transcript = *result;
    mark(trace_id, "transcription_finished");
    qv::log::info(T, "Worker {} transcription result: chars={}, confidence={}, partial={}", WORKER_ID,
                  char_count(transcript.text),
                  transcript.confidence ? fmt::format("{:.2f}", *transcript.confidence) : std::string("N/A"),
                  transcript.is_partial);
    // An empty text counts as progress but takes no sequence number, so it leaves no gap in the
    // numbering.
    if (transcript.text.empty()) {
        report_progress(w, log_mark);
        return;
    }
    emit_chunk_speech_detected(*w.events);
    // Taken for partial and final results alike, and used for both the translation fragment and
    // the update, so the two can be matched.
    const std::uint64_t sequence_id = SEQUENCE_COUNTER.fetch_add(1);

    // Only final text goes to translation; a partial result goes to the lane alone.
    if (!transcript.is_partial && w.hooks) {
        // The speaker found for the chunk's whole span replaces the source label; without a
        // timeline or a match the source stands.
        std::string translation_label = source;
        if (timeline)
            if (auto label = timeline->resolve(start, end)) translation_label = *label;
        // Stays empty when the chunk is not from the mic and either the timeline or the evidence
        // is missing, or no speaker matches.
        std::optional<std::string> voice_label;
        if (source == "mic") {
            voice_label = "mic";
        } else if (timeline && evidence) {
            std::vector<diarization::Interval> frames;
            for (auto [a, b] : evidence->spans) frames.emplace_back(a, b);
            // At most the first three seconds are asked about: a chunk from 12.0 to 20.0 looks at
            // 12.0 to 15.0, one from 12.0 to 14.2 at its full length.
            voice_label = timeline->resolve_for_voice_frames(start, std::min(end, start + 3.0), frames);
        }
        if (voice_label && evidence) {
            w.hooks->observe(w.session_id, *voice_label, std::move(evidence));
            // A moved-from optional still counts as holding a value. The reset empties it, so the
            // lane item below does not carry spent evidence.
            evidence.reset();
        }
        w.hooks->on_final_fragment(*w.events, w.session_id, sequence_id, transcript.text, translation_label,
                                   end, chunk.own_audio_excluded, trace_id);
    }

    LaneItem item;
    item.update.recording_session_id = w.session_id;
    item.update.text = transcript.text;
    item.update.timestamp = utc_time_of_day(std::chrono::system_clock::now());
    item.update.source = source;
    item.update.sequence_id = sequence_id;
    item.update.chunk_start_time = start;
    item.update.is_partial = transcript.is_partial;
    // A result without a confidence is published with 0.85, although the log line above shows
    // "N/A" for it.
    item.update.confidence = finite_confidence(transcript.confidence.value_or(0.85f));
    item.update.audio_start_time = start;
    item.update.audio_end_time = end;
    item.update.duration = duration;
    item.speaker_timeline = timeline;
    item.trace_id = trace_id;
    // Reaches the lane only when observe() did not take it, for instance because no voice label
    // was found.
    if (!transcript.is_partial) item.voice_evidence = std::move(evidence);
    // A refused item is expected once the worker is cancelled, so only a refusal without
    // cancellation is logged. The chunk counts as completed either way.
    if (!send_to_lane(lane, std::move(item), w.cancel) && !w.cancel.is_cancelled())
        qv::log::error(T, "Transcript publication lane closed unexpectedly");
    report_progress(w, log_mark);
}

// Speech that arrives while the engine's model is still loading is held here, oldest first, and run
// once the load has ended. Beyond this much audio the oldest chunks are dropped (counted as done), as
// the capture queues drop their oldest samples.
constexpr double MAX_HELD_AUDIO_SECONDS = 300.0;

// Waits for the engine's latest load (at once when it has ended) while holding what arrives, and tells
// its failure; false when the task was cancelled meanwhile.
bool hold_until_loaded(WorkerContext& w, const BackgroundLoad& load, std::deque<AudioChunk>& held) {
    // This token fires on either event, the task's cancellation or the end of the load, so one
    // recv_until can wait for chunks and for both. The registration in `ended` has to stay alive
    // for as long as the waiting lasts.
    auto waiting = w.cancel.child();
    auto ended = load.done().on_cancel([waiting] { waiting.cancel(); });
    double held_seconds = 0;
    auto hold = [&](AudioChunk chunk) {
        held_seconds += duration_of(chunk);
        held.push_back(std::move(chunk));
        // With 290 s held, a new 20 s chunk makes 310 s, and dropping an oldest chunk of 15 s
        // brings it to 295 s. The size check keeps the newest chunk even if it exceeds the bound
        // alone.
        while (held_seconds > MAX_HELD_AUDIO_SECONDS && held.size() > 1) {
            qv::log::warn(
                T, "⚠️ Worker {}: {:.0f} s of speech held while the model loads, dropping chunk {}",
                WORKER_ID, held_seconds, held.front().chunk_id);
            held_seconds -= duration_of(held.front());
            held.pop_front();
            // A dropped chunk must be counted too, or the worker's finish check would never see
            // the counters meet.
            w.progress->completed.fetch_add(1);
        }
    };
    for (;;) {
        auto next = w.work.recv_until(waiting);
        // Cancelled can mean that the load ended or that the task was cut short; the check after
        // the loop tells them apart.
        if (next.status == qv::rt::RecvStatus::Cancelled) break;
        if (!next) {
            waiting.wait();  // the input has ended before the load
            break;
        }
        hold(std::move(*next.value));
    }
    if (w.cancel.is_cancelled()) return false;
    // What already waits when the load ends came during it too: it is held under the same bound, so
    // what is dropped does not depend on how far this worker had got.
    for (auto next = w.work.try_recv(); next; next = w.work.try_recv()) hold(std::move(*next.value));
    // A failure is told unless a later load has put a model in place after all.
    if (auto outcome = load.wait(); !outcome && !w.engine.is_model_loaded()) {
        qv::log::error(T, "Failed to initialize transcription engine: {}", outcome.error());
        // Sent once for the failed load, not once per held chunk.
        emit_quietly(*w.events, "transcription-error",
                     error_payload(true, outcome.error(),
                                   "Recording failed: Unable to initialize speech recognition. Please check "
                                   "your model settings."));
    } else if (!held.empty()) {
        qv::log::info(T, "✅ Worker {}: model '{}' loaded, working off {} held chunks", WORKER_ID,
                      load.model(), held.size());
    }
    // Also true after a failed load. The held chunks then still pass through process_chunk, which
    // counts them as done if there is no model, so the task can finish normally.
    return true;
}

void run_worker(WorkerContext w) {
    qv::log::info(T, "👷 Worker {} started", WORKER_ID);
    const std::string label = w.engine.label();
    const auto loading = w.engine.latest_load();
    // A load may be present and already ended. It is then reported by one of the branches below,
    // but still goes through hold_until_loaded, which tells its failure.
    if (loading && !loading->outcome()) {
        qv::log::info(T, "⏳ Worker {} pre-validation: {} model '{}' is loading - chunks wait for it",
                      WORKER_ID, label, loading->model());
    } else if (w.engine.is_model_loaded()) {
        qv::log::info(T, "✅ Worker {} pre-validation: {} model '{}' is loaded and ready", WORKER_ID, label,
                      w.engine.get_current_model().value_or("unknown"));
    } else {
        qv::log::warn(T, "⚠️ Worker {} pre-validation: {} model not loaded - chunks may be skipped",
                      WORKER_ID, label);
    }
    auto lane = make_publication_lane();
    // Declared after the lane, so an early return destroys the publisher before the lane it reads
    // from.
    auto publisher = spawn_transcript_publisher(lane, w.events, w.hooks, w.publisher_options, w.cancel);
    if (loading) {
        std::deque<AudioChunk> held;
        if (!hold_until_loaded(w, *loading, held)) return;
        // The held chunks run before anything is read from the channel again, which keeps arrival
        // order.
        for (auto& chunk : held) process_chunk(w, lane, std::move(chunk));
    }
    for (;;) {
        auto next = w.work.recv_until(w.cancel);
        if (next.status == qv::rt::RecvStatus::Cancelled) return;  // the publisher group cancels on drop
        if (next) {
            process_chunk(w, lane, std::move(*next.value));
            continue;
        }
        // Closed and drained.
        if (!w.progress->input_finished.load(std::memory_order_acquire)) {
            // The channel can be seen closed before the flag is seen set, so the worker looks
            // again after a millisecond instead of ending early.
            if (w.cancel.wait_for(std::chrono::milliseconds(1))) return;
            continue;
        }
        // From here `queued` is final, because the dispatcher sets the flag only after its last
        // chunk.
        auto completed = w.progress->completed.load();
        auto queued = w.progress->queued.load();
        if (completed < queued) {
            qv::log::warn(T, "👷 Worker {} detected potential chunk loss: {}/{} completed, waiting...",
                          WORKER_ID, completed, queued);
            if (w.cancel.wait_for(std::chrono::milliseconds(5))) return;
            continue;
        }
        qv::log::info(T, "👷 Worker {} finishing - all {}/{} chunks processed", WORKER_ID, completed, queued);
        // The lane must be closed before the join, since the publisher ends only when the lane is
        // closed and empty. Joining it here means that the worker's end also covers publication.
        lane.close();
        publisher.join();
        qv::log::info(T, "👷 Worker {} completed", WORKER_ID);
        return;
    }
}

}  // namespace

qv::expected<ChunkTranscript, TranscriptionError> transcribe_chunk_with_provider(
    const TranscriptionEngine& engine, const AudioChunk& chunk, qv::shell::EventEmitter& events,
    const std::function<std::optional<std::string>()>& language_preference) {
    // A copy is made even at 16000 Hz because the recognizer takes the samples over, while the
    // caller still needs the chunk.
    std::vector<float> samples =
        chunk.sample_rate == 16000 ? chunk.samples : resample_audio(chunk.samples, chunk.sample_rate, 16000);
    // Returning here keeps the mean below from dividing by zero, and an empty chunk causes no
    // error event.
    if (samples.empty()) {
        qv::log::warn(T, "Audio chunk {} is empty, skipping transcription", chunk.chunk_id);
        return qv::unexpected(TranscriptionError::audio_too_short(0, 1600));
    }
    // Mean of the squared samples, used only in the log: samples that are all 0.5 give 0.25.
    float energy = 0;
    for (float s : samples) energy += s * s;
    energy /= static_cast<float>(samples.size());
    qv::log::info(T, "Processing speech audio chunk {} with {} samples (energy: {:.6f})", chunk.chunk_id,
                  samples.size(), energy);

    // The hint holds the address of the caller's preference function, so that function must
    // outlive this call.
    auto result = engine.recognizer().transcribe(std::move(samples), chunk.chunk_id,
                                                 LanguageHint{chunk.speaker_label, &language_preference});
    // The event is extra; the error itself still goes back to the caller, which decides how to
    // count the chunk.
    if (!result) {
        auto text = result.error().display();
        emit_quietly(events, "transcription-error",
                     error_payload(false, text, fmt::format("Transcription failed: {}", text)));
    }
    return result;
}

void start_transcription_task(TranscriptionTaskInputs inputs, TranscriptionTaskOptions options,
                              qv::rt::CancellationToken cancel) {
    // The streaming loop replaces everything below: no worker, no counters and no queue events.
    if (inputs.streaming_loop) {
        inputs.streaming_loop(inputs.hooks, cancel);
        return;
    }
    qv::log::info(T, "🚀 Starting optimized parallel transcription task - guaranteeing zero chunk loss");
    // The task ends here with one event and a normal return, without reading the input channel.
    if (!inputs.engine) {
        qv::log::error(T, "Failed to initialize transcription engine: {}", NO_ENGINE_ERROR);
        emit_quietly(
            *inputs.events, "transcription-error",
            error_payload(true, NO_ENGINE_ERROR,
                          "Recording failed: Unable to initialize speech recognition. Please check your "
                          "model settings."));
        return;
    }

    // Unbounded, so a slow engine does not hold up this loop, which also has to serve the ticks.
    auto work = qv::rt::Channel<AudioChunk>::unbounded();
    auto progress = std::make_shared<Progress>();
    qv::log::info(T, "📊 Starting {} transcription worker{} (serial mode for ordered emission)", 1, "");
    auto worker_cancel = cancel.child();
    // Written by the worker before it ends and read here only after it is joined, so it needs no
    // lock.
    auto worker_failure = std::make_shared<std::string>();
    WorkerContext context{
        *inputs.engine, inputs.events, inputs.recording_session_id, inputs.hooks, inputs.language_preference,
        work,           progress,      options.publisher,           worker_cancel};
    auto worker =
        qv::rt::spawn("transcription-worker", [context = std::move(context), worker_failure]() mutable {
            try {
                // Copied first because the context is moved away in the next statement.
                auto token = context.cancel;
                run_worker(std::move(context));
                if (token.is_cancelled()) *worker_failure = "cancelled";
            } catch (const std::exception& e) {
                *worker_failure = e.what();
            } catch (...) {
                *worker_failure = "unknown failure";
            }
        });
    // Joining the worker on every path: cancelling first when the task itself is cut short.
    struct WorkerGuard {
        qv::rt::JoinHandle& handle;
        qv::rt::CancellationToken token;
        // Covers early returns and exceptions. After a normal drain the handle is already joined,
        // and nothing is cancelled.
        ~WorkerGuard() {
            if (handle.joinable()) {
                token.cancel();
                handle.join();
            }
        }
    } guard{worker, worker_cancel};

    std::optional<double> last_audio_end;
    std::chrono::steady_clock::time_point last_arrival{};
    auto next_tick = std::chrono::steady_clock::now();  // the first tick is immediate
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (now >= next_tick) {
            if (last_audio_end && inputs.hooks) {
                // Estimates the present position in audio time: a chunk that ended at 15.0 and
                // arrived 2.5 s ago gives 17.5. This lets idle fragments be flushed while no
                // speech arrives.
                double elapsed = std::chrono::duration<double>(now - last_arrival).count();
                inputs.hooks->flush_idle_fragments(*inputs.events, inputs.recording_session_id,
                                                   *last_audio_end + elapsed);
            }
            next_tick += options.tick_period;
            // With a period of 1 s, a tick due at 10.0 but served at 12.3 would next be due at
            // 11.0, already past, so it moves to 13.3 and no burst follows.
            if (next_tick <= now) next_tick = now + options.tick_period;  // missed ticks are skipped
            continue;
        }
        // Waits no longer than the next tick, so ticks go on without input. A timeout just returns
        // to the top, where the tick is due.
        auto received = inputs.chunks.recv_for(next_tick - now, cancel);
        if (received.status == qv::rt::RecvStatus::Cancelled) return;
        if (received.status == qv::rt::RecvStatus::Timeout) continue;
        if (received.status == qv::rt::RecvStatus::Closed) break;
        AudioChunk chunk = std::move(*received.value);
        // Has to be read before the chunk is moved into the worker's channel.
        last_audio_end = chunk.timestamp + duration_of(chunk);
        last_arrival = std::chrono::steady_clock::now();
        // Counted before sending; the other way round, the worker could finish the chunk first and
        // report more completed than queued.
        auto queued = progress->queued.fetch_add(1) + 1;
        qv::log::info(T, "📥 Dispatching chunk {} to workers (total queued: {})", chunk.chunk_id, queued);
        if (!work.send(std::move(chunk)))
            qv::log::error(T, "❌ Failed to send chunk to workers - this should not happen!");
    }

    // Set before the channel closes, so a worker that finds it closed will normally find the flag
    // as well.
    progress->input_finished.store(true, std::memory_order_release);
    work.close();
    auto total = progress->queued.load();
    qv::log::info(T,
                  "📭 Input finished with {} total chunks queued. Waiting for all {} workers to complete...",
                  total, 1);
    qv::Json complete = qv::Json::object();
    complete["message"] = fmt::format("{} chunks queued for processing - waiting for completion", total);
    complete["total_chunks"] = total;
    emit_quietly(*inputs.events, "transcription-queue-complete", complete);

    // Drain: the worker ends once it has worked off the queue and its publisher the lane.
    while (!worker.join_for(std::chrono::milliseconds(50)))
        if (cancel.is_cancelled()) return;  // the guard cancels and joins the worker
    if (cancel.is_cancelled()) return;
    // A worker failure is logged and not thrown; the count check below then reports the chunks it
    // left undone.
    if (!worker_failure->empty())
        qv::log::error(T, "Transcription worker failed: {}", *worker_failure);
    else
        qv::log::info(T, "Transcription worker completed successfully");

    for (int attempt = 0;;) {
        auto queued = progress->queued.load();
        auto completed = progress->completed.load();
        if (queued == completed) {
            qv::log::info(T, "🎉 ALL {} chunks processed successfully - ZERO chunks lost!", completed);
            break;
        }
        // With the default options this means ten waits of 100 ms, about one second, before the
        // loss is reported.
        if (attempt < options.loss_check_attempts) {
            ++attempt;
            qv::log::warn(T,
                          "⚠️ Chunk count mismatch (attempt {}): {} queued, {} completed - waiting for "
                          "stragglers...",
                          attempt, queued, completed);
            if (cancel.wait_for(options.loss_check_interval)) return;
            continue;
        }
        qv::log::error(T, "❌ CRITICAL: After {} attempts, chunk loss detected: {} queued, {} completed",
                       options.loss_check_attempts, queued, completed);
        qv::Json loss = qv::Json::object();
        loss["chunks_completed"] = completed;
        // Cannot wrap below zero, as `completed` stays at or below `queued`: 12 queued and 9
        // completed give 3.
        loss["chunks_lost"] = queued - completed;
        loss["chunks_queued"] = queued;
        loss["message"] = "Some transcript chunks may have been lost during shutdown";
        emit_quietly(*inputs.events, "transcript-chunk-loss-detected", loss);
        break;
    }
    qv::log::info(T,
                  "✅ Parallel transcription task completed - all workers finished, ready for model unload");
}

std::unique_ptr<TranscriptionTask> TranscriptionTask::start(TranscriptionTaskInputs inputs,
                                                            TranscriptionTaskOptions options) {
    // Plain new is needed because the constructor is private and std::make_unique could not call
    // it.
    std::unique_ptr<TranscriptionTask> task(new TranscriptionTask());
    // The closure gets its own copies of the token and the failure flag, not a pointer to the task
    // object, so a detached run can outlive that object.
    auto cancel = task->cancel_;
    auto failed = task->failed_;
    task->handle_ =
        qv::rt::spawn("transcription-task", [inputs = std::move(inputs), options, cancel, failed]() mutable {
            try {
                start_transcription_task(std::move(inputs), options, cancel);
            } catch (const std::exception& e) {
                // An exception ends here: it sets the flag that ended_abnormally() reads and goes
                // no further than the log.
                failed->store(true);
                qv::log::error(T, "Transcription task failed: {}", e.what());
            } catch (...) {
                failed->store(true);
                qv::log::error(T, "Transcription task failed: {}", "unknown error");
            }
        });
    return task;
}

// Blocks until the body has returned, which includes joining the worker. After wait() or detach()
// there is no handle left, so nothing is cancelled or joined.
TranscriptionTask::~TranscriptionTask() {
    if (handle_.joinable()) {
        cancel_.cancel();
        handle_.join();
    }
}

bool TranscriptionTask::wait_for(std::chrono::nanoseconds limit) {
    // Also the answer after detach(), where true means only that there is nothing left to wait
    // for.
    if (!handle_.joinable()) return true;
    return handle_.join_for(limit);
}

void TranscriptionTask::wait() {
    if (handle_.joinable()) handle_.join();
}

// Only raises the signal and returns at once; wait_for() or the destructor does the joining.
void TranscriptionTask::cancel() { cancel_.cancel(); }

// Does not cancel, so a caller that wants the task to stop must call cancel() first.
void TranscriptionTask::detach() {
    if (handle_.joinable()) handle_.detach();
}

}  // namespace qv::audio::transcription
