/*
 * Carries recognised speech from fragments to translated and, if wanted, spoken sentences.
 * Fragments collect in a shared assembler; a finished sentence becomes a job on the lane of its
 * direction, where `translate_unit` filters echoes, asks the model, emits the result and may speak
 * it. A job records the session id and speech epoch it was made under, and its result is dropped
 * once either has changed. A recording opens with `begin_session` and closes with
 * `finish_session`, which flushes and drains, or with `end_session`, which discards. Where both
 * are held, SESSION_MUTEX is taken before ASSEMBLER_MUTEX, and neither is held while the model
 * works.
 */
#include "translation/events.hpp"

#include <fmt/format.h>

#include <future>
#include <mutex>

#include "audio/recording/shell_bindings.hpp"
#include "audio/session/registry.hpp"
#include "shell/app.hpp"
#include "translation/dispatch.hpp"
#include "translation/latency.hpp"
#include "translation/numbers.hpp"
#include "translation/original_audio.hpp"
#include "translation/sentences.hpp"
#include "translation/settings.hpp"
#include "translation/voice_match.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace qv::translation::events {
namespace {

constexpr const char* LOG_TARGET = "app_lib::translation::events";

// Without a `session_id` no job matches, so results still under way are dropped. `stopping` is
// milder: the remaining sentences are still translated and shown, but no longer spoken.
struct TranslationSession {
    std::deque<std::string> recent[2];  // [0] outbound, [1] inbound; oldest first
    std::optional<std::string> session_id;
    bool stopping = false;
};

std::mutex SESSION_MUTEX;
TranslationSession SESSION;  // guarded by SESSION_MUTEX

std::mutex ASSEMBLER_MUTEX;
sentences::SentenceAssembler ASSEMBLER;  // guarded by ASSEMBLER_MUTEX

// A reference to the flag of the recording commands, not a copy, so both sides see the same value.
std::atomic<bool>& LISTEN_MODE = audio::recording_commands::LISTEN_MODE;
// Directions whose spoken output the running recording goes without (its start said why).
std::atomic<bool> OUTBOUND_SPOKEN_HELD{false};
std::atomic<bool> INBOUND_SPOKEN_HELD{false};

std::mutex SEAMS_MUTEX;
// Null means the program's own outputs.
std::shared_ptr<Outputs> OUTPUTS;              // guarded by SEAMS_MUTEX
// Null until first needed; `generator` then builds the built-in one.
std::shared_ptr<engine::Generator> GENERATOR;  // guarded by SEAMS_MUTEX

// Keeps a prepared route until the caller decides to commit it, so preparing and switching stay
// two separate steps.
class RealPreparedRoute final : public PreparedRoute {
public:
    explicit RealPreparedRoute(original_audio::Prepared prepared) : prepared_(std::move(prepared)) {}
    expected<void, std::string> commit() override { return original_audio::commit(prepared_); }

private:
    original_audio::Prepared prepared_;
};

dispatch::TranslationLane& lane_for(bool inbound) {
    return inbound ? dispatch::INBOUND() : dispatch::OUTBOUND();
}

// The caller must hold SESSION_MUTEX. An empty id never matches, even if the session itself was
// opened with one.
bool session_matches(const std::string& id) {
    return !id.empty() && SESSION.session_id && *SESSION.session_id == id;
}

// Queues one sentence on the lane of its direction and returns without waiting for the
// translation. Text that is blank after trimming is dropped.
void on_final_sentence_traced(const TranslationApp& app, const std::string& session_id,
                              sentences::Sentence sentence, const std::optional<std::string>& trace_id) {
    const std::string text(unicode::trim_unicode(sentence.text));
    if (text.empty()) return;
    const bool inbound = sentences::is_inbound(sentence.source);
    dispatch::TranslationLane& lane = lane_for(inbound);
    Outputs& out = outputs();
    // Read once and used for both the job and the submission, so the lane and `translate_unit`
    // judge the sentence by the same epoch.
    const std::uint64_t epoch = out.speech_epoch();
    if (trace_id) latency::mark(*trace_id, "translation_queued");
    TranslationJob job{app,
                       session_id,
                       sentence.source,
                       text,
                       sentence.segment_ids,
                       sentence.segment_ids.empty() ? 0 : sentence.segment_ids.front(),
                       sentence.own_audio_excluded,
                       epoch,
                       trace_id};
    // The job is moved into the closure and owns its data, since it may run long after this call
    // has returned.
    const bool accepted = lane.submit(epoch, [job = std::move(job)] { translate_unit(job); });
    // A refusal has two causes. If the epoch has moved, the sentence was cancelled and nothing is
    // said; if it is unchanged, the queue was full and the user is told.
    if (!accepted && out.speech_epoch() == epoch)
        out.report_warning(app.events, std::string(BACKLOG_FULL_MESSAGE));
}

// Submits in the order given. Flushed sentences carry no trace id, as no single incoming fragment
// completed them.
void dispatch_all(const TranslationApp& app, const std::string& session_id,
                  std::vector<sentences::Sentence> taken) {
    for (auto& s : taken) on_final_sentence_traced(app, session_id, std::move(s), std::nullopt);
}

// The recording whose translation failure the user has been told of; later failures of the same
// recording are only logged.
std::mutex FAILURE_MUTEX;
std::string FAILURE_REPORTED_SESSION;  // guarded by FAILURE_MUTEX

// Only the check and the mark are under the lock; the warning goes out after it is released. Two
// lanes failing at the same moment therefore still produce one message.
void report_failure_once(const TranslationJob& job, const std::string& error) {
    {
        std::lock_guard lock(FAILURE_MUTEX);
        if (FAILURE_REPORTED_SESSION == job.recording_session_id) return;
        FAILURE_REPORTED_SESSION = job.recording_session_id;
    }
    std::string reason(unicode::trim_unicode(error));
    // Gives the reason a closing full stop if it lacks one, so "model missing" becomes "model
    // missing."; an empty reason stays empty.
    if (!reason.empty() && reason.back() != '.') reason += '.';
    outputs().report_warning(job.app.events,
                             fmt::format(fmt::runtime(TRANSLATION_FAILED_MESSAGE), reason, reason));
}

// `number_warning` can be true with `missing_numbers` empty, when the source sentence itself is
// ambiguous. A flagged translation is shown but not spoken.
struct Translated {
    std::string text;
    std::vector<std::string> missing_numbers;
    bool number_warning = false;
};

// Translates and checks that the figures survived, with at most one retry. If "12" is in the
// source but not in the reply, a second prompt names it; a reply that has it is returned without a
// warning, one that lacks it is returned with the warning set. The caller must hold no lock, as
// this can take two full generations.
expected<Translated, std::string> translate_with_figures(const std::filesystem::path& data_dir,
                                                         const std::string& model, const Direction& d,
                                                         const std::string& sentence,
                                                         const std::vector<std::string>& context,
                                                         const engine::SamplingParams& sampling) {
    const std::string text(unicode::trim_unicode(sentence));
    if (text.empty()) return unexpected(std::string("empty segment text"));
    // Figures are read by the rules of the source language and looked for by those of the target
    // language.
    const auto figures = numbers::extract_numbers(text, d.source_lang);
    const std::string user = engine::build_user_prompt(text, context);
    auto gen = generator();
    auto reply = gen->generate({data_dir, model, engine::build_system_prompt(d.source_lang, d.target_lang),
                                user, engine::TRANSLATION_MAX_TOKENS, sampling});
    if (!reply) return unexpected(reply.error());
    std::string translated = engine::clean_output(*reply);
    auto missing = numbers::find_missing_numbers(figures, translated, d.target_lang);
    // A French sentence that matches this pattern is flagged at once, even with no figure missing,
    // and gets no retry.
    if (d.source_lang == "fr" && numbers::FR_AMBIGUOUS_NEUF().is_match(text))
        return Translated{std::move(translated), std::move(missing), true};
    if (missing.empty()) return Translated{std::move(translated), {}, false};
    auto retry = gen->generate({data_dir, model,
                                engine::build_retry_system_prompt(d.source_lang, d.target_lang, missing),
                                user, engine::TRANSLATION_MAX_TOKENS, sampling});
    // A failed retry fails the whole sentence; the first translation, known to lack figures, isn't
    // used instead.
    if (!retry) return unexpected(retry.error());
    std::string second = engine::clean_output(*retry);
    auto missing2 = numbers::find_missing_numbers(figures, second, d.target_lang);
    // Worked out before the list is moved into the result, which leaves it empty.
    const bool warning = !missing2.empty();
    return Translated{std::move(second), std::move(missing2), warning};
}

// Builds the payload for the front end. Without segment ids the `segment_ids` field is left out
// and `segment_id` is 0.
Json translation_event(const TranslationJob& job, const Translated& t, const std::string& target_lang,
                       const std::string& voice) {
    Json j = Json::object();
    j["recording_session_id"] = job.recording_session_id;
    j["segment_id"] = job.first_segment_id;
    if (!job.segment_ids.empty()) j["segment_ids"] = job.segment_ids;
    j["original"] = job.text;
    j["translated"] = t.text;
    j["target_lang"] = target_lang;
    j["source"] = job.source;
    j["number_warning"] = t.number_warning;
    j["tts_voice"] = voice;
    return j;
}

}  // namespace

// Jobs hold copies of this context, and its directory callback refers to `app`, so `app` must
// outlive every queued or running job.
TranslationApp app_context(shell::App& app) {
    TranslationApp ctx;
    ctx.stores = std::make_shared<audio::recording::ShellStoreFiles>(app);
    ctx.data_dir = [&app] { return app.path().app_data_dir(); };
    ctx.events = std::make_shared<shell::AppEventEmitter>(app);
    return ctx;
}

// The program's own outputs.
std::uint64_t Outputs::speech_epoch() { return translation::speech_epoch(); }
void Outputs::cancel_pending_speech() { translation::cancel_pending_speech(); }
void Outputs::apply_spoken_setting(bool on) { translation::apply_spoken_setting(on); }
void Outputs::prewarm_voices(VoicePairs pairs) { translation::prewarm_voices(std::move(pairs)); }
std::optional<expected<void, std::string>> Outputs::warm_voices_ready(VoicePairs pairs,
                                                                      std::chrono::milliseconds limit) {
    auto warmup = translation::warm_voices_ready(speech_manager().sidecar(), std::move(pairs));
    return warmup.wait_for(limit);
}
void Outputs::report_warning(std::shared_ptr<shell::EventEmitter> events, const std::string& message) {
    speech_manager().report_warning(std::move(events), message);
}
void Outputs::install_emitter(std::shared_ptr<shell::EventEmitter> events) {
    speech_manager().install_emitter(std::move(events));
}
bool Outputs::speak(std::shared_ptr<shell::EventEmitter> events, const std::string& text,
                    const std::string& lang, const std::string& voice, const std::string& device,
                    UtteranceKind kind, std::uint64_t epoch, const std::optional<std::string>& trace_id) {
    return speech_manager().on_translated_segment_traced(std::move(events), text, lang, voice, device, kind,
                                                         epoch, trace_id);
}
bool Outputs::is_outbound_tts_active(std::chrono::milliseconds window) {
    return translation::is_outbound_tts_active(window);
}
bool Outputs::is_echo_of_tts(std::string_view text) { return translation::is_echo_of_tts(text); }
expected<void, std::string> Outputs::route_begin_session(const std::string& session_id) {
    return original_audio::begin_session(session_id);
}
void Outputs::route_end_session() { original_audio::end_session(); }
expected<void, std::string> Outputs::route_set_listen_mode(bool listen) {
    return original_audio::set_listen_mode(listen);
}
// Opens nothing for the listener yet: the caller gets an object whose `commit` makes the switch,
// or the error of the preparation.
expected<std::unique_ptr<PreparedRoute>, std::string> Outputs::route_prepare(bool active,
                                                                             const std::string& outgoing,
                                                                             const std::string& listening) {
    auto prepared = original_audio::prepare(active, outgoing, listening);
    if (!prepared) return unexpected(prepared.error());
    return std::unique_ptr<PreparedRoute>(std::make_unique<RealPreparedRoute>(std::move(*prepared)));
}
void Outputs::route_set_error_handler(std::function<void(const std::string&)> handler) {
    original_audio::set_error_handler(std::move(handler));
}

// The lock covers only the choice; the reference is used after it is released, so a replacement
// has to stay alive as long as callers work with it.
Outputs& outputs() {
    static Outputs program;
    std::lock_guard lock(SEAMS_MUTEX);
    return OUTPUTS ? *OUTPUTS : program;
}

// Passing null goes back to the program's own outputs.
void use_outputs(std::shared_ptr<Outputs> replacement) {
    std::lock_guard lock(SEAMS_MUTEX);
    OUTPUTS = std::move(replacement);
}

// Hands out a shared pointer, so a generation under way keeps its generator even if
// `use_generator` replaces it meanwhile.
std::shared_ptr<engine::Generator> generator() {
    std::lock_guard lock(SEAMS_MUTEX);
    if (!GENERATOR) GENERATOR = engine::builtin_generator();
    return GENERATOR;
}

// After null, the next call of `generator` builds the built-in one again.
void use_generator(std::shared_ptr<engine::Generator> replacement) {
    std::lock_guard lock(SEAMS_MUTEX);
    GENERATOR = std::move(replacement);
}

// The flag is set first and stays set even if the audio route can't follow; that failure is only
// logged.
void set_listen_mode(bool listen) {
    LISTEN_MODE.store(listen);
    if (auto routed = outputs().route_set_listen_mode(listen); !routed)
        qv::log::warn(LOG_TARGET, "Original audio mode unavailable: {}", routed.error());
}

bool listen_mode() { return LISTEN_MODE.load(); }

// Opens a recording with empty context, an empty assembler and lanes free of earlier jobs.
// SESSION_MUTEX is held throughout, so a job of the previous recording can't emit or speak halfway
// through the change.
void begin_session(const std::string& session_id) {
    std::lock_guard lock(SESSION_MUTEX);
    Outputs& out = outputs();
    out.cancel_pending_speech();
    // Read after the cancellation, so the lanes are reset to the epoch it leaves behind.
    const std::uint64_t epoch = out.speech_epoch();
    dispatch::INBOUND().reset(epoch);
    dispatch::OUTBOUND().reset(epoch);
    SESSION.session_id = session_id;
    SESSION.stopping = false;
    // Both holds are cleared here, so `hold_spoken` has an effect only when called after this
    // function.
    OUTBOUND_SPOKEN_HELD.store(false);
    INBOUND_SPOKEN_HELD.store(false);
    SESSION.recent[0].clear();
    SESSION.recent[1].clear();
    {
        std::lock_guard assembler(ASSEMBLER_MUTEX);
        // A half sentence left from the previous recording must not be joined to the first words
        // of this one.
        ASSEMBLER = sentences::SentenceAssembler();
    }
    voice_match::begin_session(session_id);
    if (auto routed = out.route_begin_session(session_id); !routed)
        qv::log::warn(LOG_TARGET, "Original audio session unavailable: {}", routed.error());
}

// Marks the recording as already told, so `report_failure_once` stays silent for it and later
// failures are only logged.
void tell_failures_at_start(const std::string& session_id) {
    std::lock_guard lock(FAILURE_MUTEX);
    FAILURE_REPORTED_SESSION = session_id;
}

void hold_spoken(bool outbound, bool inbound) {
    OUTBOUND_SPOKEN_HELD.store(outbound);
    INBOUND_SPOKEN_HELD.store(inbound);
}

// Ends the recording without waiting. Clearing the session id makes a job that is still running
// drop its result at its next session check; the waiting ones are discarded by the lane resets
// below.
void end_session() {
    Outputs& out = outputs();
    out.route_end_session();
    {
        std::lock_guard lock(SESSION_MUTEX);
        SESSION.session_id.reset();
        SESSION.stopping = false;
        SESSION.recent[0].clear();
        SESSION.recent[1].clear();
    }
    {
        std::lock_guard assembler(ASSEMBLER_MUTEX);
        ASSEMBLER = sentences::SentenceAssembler();
    }
    out.apply_spoken_setting(false);
    // Read after spoken output is switched off, so the resets use whatever epoch that leaves.
    const std::uint64_t epoch = out.speech_epoch();
    dispatch::INBOUND().reset(epoch);
    dispatch::OUTBOUND().reset(epoch);
    voice_match::begin_session("");
}

// Ends a recording after giving its last sentences up to `limit` to come through. Returns true
// only if both lanes ran dry in time. For an id that isn't the current recording it returns false
// and changes nothing.
bool finish_session(const TranslationApp& app, const std::string& session_id,
                    std::chrono::milliseconds limit) {
    {
        std::lock_guard lock(SESSION_MUTEX);
        if (!session_matches(session_id)) return false;
        // From here on results are still emitted but not spoken, and `observe_capture_speech` does
        // nothing.
        SESSION.stopping = true;
    }
    // Must come before the drain markers: a sentence queued behind a marker wouldn't be waited
    // for.
    flush_all_fragments(app, session_id);
    Outputs& out = outputs();
    const std::uint64_t epoch = out.speech_epoch();
    // Both markers are queued before either is waited for, so the two lanes empty side by side.
    std::future<bool> inbound = dispatch::INBOUND().drain(epoch);
    std::future<bool> outbound = dispatch::OUTBOUND().drain(epoch);
    // One deadline for both lanes: with a limit of 10 s and 7 s spent on the inbound lane, 3 s
    // remain for the outbound one.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // `get` is called only on a future that is ready, so it can't block past the deadline. It
    // yields false if the marker was discarded, and then the other lane isn't waited for.
    const bool drained = inbound.wait_until(deadline) == std::future_status::ready && inbound.get() &&
                         outbound.wait_until(deadline) == std::future_status::ready && outbound.get();
    // Only after the wait: this clears the session id, without which the draining jobs would drop
    // their results.
    end_session();
    if (!drained) {
        out.install_emitter(app.events);
        out.report_warning(app.events, std::string(DRAIN_TIMEOUT_MESSAGE));
    }
    return drained;
}

// Adds a fragment to the pending text of its source and queues the sentence if this one completes
// it. The trace id used is that of the completing fragment; those of earlier fragments aren't
// carried over.
void on_final_fragment(const TranslationApp& app, const std::string& session_id, std::uint64_t segment_id,
                       const std::string& text, const std::string& source, double time,
                       bool own_audio_excluded, const std::optional<std::string>& trace_id) {
    std::optional<sentences::Sentence> done;
    {
        std::lock_guard lock(ASSEMBLER_MUTEX);
        done = ASSEMBLER.push(source, segment_id, text, own_audio_excluded, time);
    }
    // Outside the assembler's lock, so other sources can add fragments while this sentence is
    // queued.
    if (done) on_final_sentence_traced(app, session_id, std::move(*done), trace_id);
}

// Sends off text whose source has gone quiet, so an unfinished sentence doesn't wait for an ending
// that may never come. `now` must be on the same clock as the `time` passed with fragments.
void flush_idle_fragments(const TranslationApp& app, const std::string& session_id, double now) {
    std::vector<sentences::Sentence> taken;
    {
        std::lock_guard lock(ASSEMBLER_MUTEX);
        for (const auto& label : ASSEMBLER.idle_labels(now, IDLE_FLUSH_SECONDS))
            if (auto s = ASSEMBLER.take(label)) taken.push_back(std::move(*s));
    }
    dispatch_all(app, session_id, std::move(taken));
}

// Like the idle flush, but takes everything pending however recent; used when a recording
// finishes.
void flush_all_fragments(const TranslationApp& app, const std::string& session_id) {
    std::vector<sentences::Sentence> taken;
    {
        std::lock_guard lock(ASSEMBLER_MUTEX);
        for (const auto& label : ASSEMBLER.pending_labels())
            if (auto s = ASSEMBLER.take(label)) taken.push_back(std::move(*s));
    }
    dispatch_all(app, session_id, std::move(taken));
}

// Tells the assembler that a source is speaking although no text has arrived yet. Without a
// recording, or once it is stopping, the call has no effect.
void observe_capture_speech(const std::string& source, double time) {
    std::lock_guard lock(SESSION_MUTEX);
    if (!SESSION.session_id || SESSION.stopping) return;
    std::lock_guard assembler(ASSEMBLER_MUTEX);
    ASSEMBLER.observe_speech(source, time);
}

// Returns the earlier sentences of this direction and records `text` as the newest, in one locked
// step. Nothing returned means the session is over; an empty list just means this is the first
// sentence.
std::optional<std::vector<std::string>> snapshot_and_push(const std::string& session_id, bool inbound,
                                                          const std::string& text) {
    std::lock_guard lock(SESSION_MUTEX);
    if (!session_matches(session_id)) return std::nullopt;
    auto& queue = SESSION.recent[inbound ? 1 : 0];
    // Copied before the push, so a sentence never appears as its own context. The push happens
    // before translation, so the sentence serves later ones even if its own translation fails.
    std::vector<std::string> context(queue.begin(), queue.end());
    queue.push_back(text);
    while (queue.size() > CONTEXT_SENTENCES) queue.pop_front();
    return context;
}

// Others speak `target_lang` and the user speaks `my_lang`. With "fr" for the user, "en" for the
// others and matching outputs, an inbound source gives en to fr and an outbound one fr to en.
Direction resolve_direction_with_outputs(std::string_view source, const std::string& my_lang,
                                         const std::string& target_lang, const std::string& outbound_output,
                                         const std::string& inbound_output) {
    if (sentences::is_inbound(source)) return {target_lang, inbound_output, true};
    return {my_lang, outbound_output, false};
}

Direction direction_for_capture(std::string_view source, const TranslationSettings& s, bool listen) {
    // In listen mode nobody hears the user's side: every source is someone the user listens to.
    if (listen) return {s.target_lang, inbound_output_language(s), true};
    return resolve_direction_with_outputs(source, s.my_lang, s.target_lang, outbound_output_language(s),
                                          inbound_output_language(s));
}

// Decides whether a sentence is the program's own speech picked up again. If nothing can be
// spoken, or system audio was captured without the program's own sound, it passes unchecked.
FeedbackVerdict anti_feedback_verdict_for_capture(std::string_view source, std::string_view text,
                                                  bool spoken_possible, bool own_audio_excluded) {
    if (!spoken_possible) return FeedbackVerdict::Pass;
    const bool system = sentences::is_inbound(source);
    if (own_audio_excluded && system) return FeedbackVerdict::Pass;
    Outputs& out = outputs();
    // The microphone is judged by text alone: the timing gate would also drop what the user really
    // says while a translation is playing.
    if (source == "mic") return out.is_echo_of_tts(text) ? FeedbackVerdict::Echo : FeedbackVerdict::Pass;
    // Other sources are dropped on timing first, whatever their text, and compared with recent
    // speech only after that.
    if (out.is_outbound_tts_active(TTS_TIMING_GATE)) return FeedbackVerdict::TimingGate;
    return out.is_echo_of_tts(text) ? FeedbackVerdict::Echo : FeedbackVerdict::Pass;
}

// Runs on a lane's worker, one sentence at a time per direction. Session and epoch are checked
// before the costly work and again after it, because the model runs without a lock and the
// recording may end meanwhile.
void translate_unit(const TranslationJob& job) {
    Outputs& out = outputs();
    // 1. Still this session's, still this epoch's.
    {
        std::lock_guard lock(SESSION_MUTEX);
        if (!session_matches(job.recording_session_id)) return;
    }
    if (job.epoch != out.speech_epoch()) return;
    // 2-3.
    const TranslationSettings settings = load_translation_settings(*job.app.stores);
    if (!settings.enabled) return;
    // 4. The program's own voice heard again.
    const bool spoken_possible =
        !LISTEN_MODE.load() && (settings.spoken_enabled || settings.inbound_spoken_enabled);
    switch (
        anti_feedback_verdict_for_capture(job.source, job.text, spoken_possible, job.own_audio_excluded)) {
        case FeedbackVerdict::TimingGate:
            qv::log::info(LOG_TARGET,
                          "Translation: suppressed segment {} (source={}) — TTS timing gate (cooldown 300ms)",
                          job.first_segment_id, job.source);
            return;
        case FeedbackVerdict::Echo:
            qv::log::info(LOG_TARGET,
                          "Translation: suppressed segment {} (source={}) — TTS echo detected (text matches "
                          "recent TTS output)",
                          job.first_segment_id, job.source);
            return;
        case FeedbackVerdict::Pass:
            break;
    }
    // 5-6.
    const Direction d = direction_for_capture(job.source, settings, LISTEN_MODE.load());
    // An empty callback becomes an ordinary error here instead of an exception from calling it.
    auto data_dir = job.app.data_dir ? job.app.data_dir()
                                     : expected<std::filesystem::path, std::string>(
                                           unexpected(std::string("no application data directory")));
    if (!data_dir) {
        qv::log::error(LOG_TARGET, "Translation: cannot resolve app data dir: {}", data_dir.error());
        return;
    }
    // 7. The context of this direction.
    const auto context = snapshot_and_push(job.recording_session_id, d.inbound, job.text);
    if (!context) return;
    // 8-12. The model, without any lock.
    if (job.trace_id) latency::mark(*job.trace_id, "translation_started");
    const auto sampling = engine::translation_sampling();
    const std::string model = engine::select_translation_model(*data_dir);
    auto translated = translate_with_figures(*data_dir, model, d, job.text, *context, sampling);
    // Marked before the result is examined, so failed translations are timed too.
    if (job.trace_id) latency::mark(*job.trace_id, "translation_finished");
    if (!translated) {
        qv::log::error(LOG_TARGET, "Translation failed for segment {}: {}", job.first_segment_id,
                       translated.error());
        report_failure_once(job, translated.error());
        return;
    }
    // 13-18. Emitted and spoken only while the session and the epoch still hold.
    std::lock_guard lock(SESSION_MUTEX);
    // The lock is held to the end of the function, so the session can't change between this check
    // and the output. Nothing called from here on may take SESSION_MUTEX again, as it isn't
    // recursive.
    if (!session_matches(job.recording_session_id) || job.epoch != out.speech_epoch()) return;
    if (translated->number_warning)
        qv::log::warn(LOG_TARGET, "Translation segment {}: number guardrail warning ({} missing values)",
                      job.first_segment_id, translated->missing_numbers.size());
    // Chosen even if nothing will be spoken, because the event carries the voice as well.
    const std::string voice =
        voice_match::select_voice(job.recording_session_id, job.source, d.target_lang,
                                  d.inbound ? settings.inbound_tts_voice : settings.tts_voice,
                                  settings.auto_match_voice, settings.speaker_voice_overrides);
    const Json payload = translation_event(job, *translated, d.target_lang, voice);
    // A failed emit is only logged; the sentence can still be spoken.
    if (auto sent = job.app.events->emit(std::string(TRANSLATION_RESULT_EVENT), payload); !sent)
        qv::log::error(LOG_TARGET, "Translation: failed to emit {} for segment {}: {}",
                       TRANSLATION_RESULT_EVENT, job.first_segment_id, sent.error());
    else
        qv::log::info(LOG_TARGET, "Translation segment {} emitted ({} -> {}, warning={})",
                      job.first_segment_id, d.source_lang, d.target_lang, translated->number_warning);
    // Figures that couldn't be confirmed are shown with a warning but not read aloud, where a
    // listener couldn't tell them from verified ones.
    if (translated->number_warning) {
        out.report_warning(job.app.events, std::string(NUMBERS_UNVERIFIED_MESSAGE));
        return;
    }
    // While a recording is finishing, its last sentences are shown in silence.
    if (SESSION.stopping) return;
    // A microphone sentence of listen mode is shown only: the microphone would hear its spoken
    // translation played in the room and translate it again.
    const bool microphone = !sentences::is_inbound(job.source);
    // Each direction has its own setting, hold and device. The job's epoch goes along with the
    // text, so the speech side can tell which epoch the sentence belongs to.
    if (d.inbound && !microphone && settings.inbound_spoken_enabled && !INBOUND_SPOKEN_HELD.load())
        out.speak(job.app.events, translated->text, d.target_lang, voice, settings.inbound_output_device,
                  UtteranceKind::Inbound, job.epoch, job.trace_id);
    else if (!d.inbound && settings.spoken_enabled && !LISTEN_MODE.load() && !OUTBOUND_SPOKEN_HELD.load())
        out.speak(job.app.events, translated->text, d.target_lang, voice, settings.output_device,
                  UtteranceKind::Outbound, job.epoch, job.trace_id);
}

}  // namespace qv::translation::events
