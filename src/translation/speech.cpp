/*
 * Speaks translated text aloud through two independent pipelines, one for each UtteranceKind: a
 * bounded queue, a synthesis thread, a one-slot channel and a playback thread. Audio is handed to
 * playback before it has been fully produced, and a shared flag keeps synthesis from running
 * further ahead than the next utterance. A common epoch counter ties the stages together:
 * cancelling raises it, and the stages drop work that carries an older value. Playback also
 * records what was spoken and when, so that capture can ask whether it is hearing the program's
 * own voice. The free functions at the end forward to one process-wide manager, whose options have
 * to be set before its first use.
 */
#include "translation/speech.hpp"

#include <pthread.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "audio/audio_chunk.hpp"
#include "audio/transcription/latency.hpp"
#include "rt/channel.hpp"
#include "shell/event_emitter.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace qv::translation {

// Read afresh by synthesis_loop for each utterance, so a change takes effect without a restart.
// When on, the waiting limit is catch_up_skip instead of late_skip, and a long backlog raises the
// speaking speed.
std::atomic<bool> CATCH_UP_ENABLED{false};

namespace {
constexpr std::string_view TARGET = "app_lib::translation::speech";
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// Unicode scalar values in well-formed UTF-8 (every byte that does not continue a character).
std::size_t char_count(std::string_view s) { return unicode::character_count(s); }

// Empty pieces are dropped, so repeated, leading or trailing spaces yield no empty words.
std::vector<std::string> split_words(const std::string& normalized) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < normalized.size()) {
        const auto sp = normalized.find(' ', at);
        const auto end = sp == std::string::npos ? normalized.size() : sp;
        if (end > at) words.push_back(normalized.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

// Whether `shorter` appears as a contiguous run inside `longer`.
bool contains_run(const std::vector<std::string>& longer, const std::vector<std::string>& shorter) {
    // An empty `shorter` would match any non-empty `longer`, because std::search then returns the
    // beginning. is_echo_of_tts rules that out by asking for at least three words on both sides.
    if (shorter.size() > longer.size()) return false;
    return std::search(longer.begin(), longer.end(), shorter.begin(), shorter.end()) != longer.end();
}

void mark(const std::optional<std::string>& trace, const char* stage) {
    if (trace) audio::transcription::mark(*trace, stage);
}

std::string trace_text(const std::optional<std::string>& trace) { return text::debug(trace); }

// It names the calling thread, so it has to run inside the new thread. Linux refuses names longer
// than 15 bytes, hence the cut; "speech-synth-0" has 14 and fits.
void name_thread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }
}  // namespace

std::string_view debug_name(UtteranceKind kind) {
    return kind == UtteranceKind::Outbound ? "Outbound" : "Inbound";
}

// An absent message leaves the key out instead of writing null.
Json SpokenStatus::to_json() const {
    Json j = Json::object();
    j["state"] = state;
    j["skipped"] = skipped;
    if (message) j["message"] = *message;
    return j;
}

// Makes an error fit for the status message: its first line without a trailing carriage return,
// cut to SHORT_ERROR_CHARS characters. The ellipsis comes on top of that limit and appears only
// when something on that line was cut.
std::string short_error(std::string_view error) {
    if (error.empty()) return "playback failed";
    std::string_view line = error.substr(0, error.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t chars = 0, cut = line.size();
    for (std::size_t i = 0; i < line.size(); ++i) {
        // Only bytes that begin a character are counted, so the cut never splits one. With a limit
        // of 2, "aéb" counts a at byte 0 and é at byte 1, skips byte 2 and cuts at byte 3, giving
        // "aé…".
        if (unicode::is_continuation_byte(line[i])) continue;
        if (chars == SHORT_ERROR_CHARS) {
            cut = i;
            break;
        }
        ++chars;
    }
    std::string out(line.substr(0, cut));
    if (cut < line.size()) out += "\u2026";
    return out;
}

// Reduces text to lower-case letters and digits with single spaces, so that spoken and captured
// wording can be compared despite differing punctuation. Punctuation vanishes without leaving a
// gap: "Don't  stop!" becomes "dont stop" and "a - b" becomes "a b".
std::string normalize_for_echo(std::string_view text) {
    const std::string lower = unicode::to_lower_unicode(text);
    std::string kept;
    const auto* s = reinterpret_cast<const std::uint8_t*>(lower.data());
    const auto len = static_cast<std::int32_t>(lower.size());
    std::int32_t i = 0;
    bool pending_space = false;
    while (i < len) {
        const std::int32_t start = i;
        UChar32 c = 0;
        // U8_NEXT moves i past the sequence even when it is malformed, in which case c is
        // negative. Skipping such bytes therefore still advances the loop.
        U8_NEXT(s, i, len, c);
        if (c < 0) continue;
        if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
            // The space is only remembered here and written before the next kept character, so the
            // result has no leading, trailing or doubled space.
            pending_space = !kept.empty();
            continue;
        }
        const auto type = u_charType(c);
        const bool alnum = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
                           type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
        if (!alnum) continue;
        if (pending_space) kept += ' ';
        pending_space = false;
        kept.append(lower, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
    return kept;
}

// A clock set before 1970 gives 0 instead of wrapping to a huge number. Zero also serves as "no
// time": is_outbound_tts_active reads a zero end time as nothing spoken, and is_echo_of_tts skips
// the age check when the present time is zero.
std::uint64_t epoch_ms() {
    const auto ms =
        std::chrono::duration_cast<Millis>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// ---- shared state ----

namespace {
// One admitted text on its way to synthesis. `enqueued` uses the steady clock, so waiting times
// are unaffected by changes to the system time; `epoch` is the value the caller passed, which
// enqueueing found to be current.
struct PendingSpeech {
    std::string text, lang, voice, device;
    UtteranceKind kind = UtteranceKind::Outbound;
    std::optional<std::string> trace_id;
    Clock::time_point enqueued;
    std::uint64_t epoch = 0;
};

struct ReadySpeech {
    PendingSpeech speech;
    Clock::time_point synthesis_started;
    // Set by the synthesis thread before it starts an utterance and cleared by the playback thread
    // on receiving it. It is the same flag for all utterances of one direction.
    std::shared_ptr<std::atomic<bool>> token;
    std::shared_ptr<StreamingAudio> buffer;
};

// `items` holds only texts that synthesis has not yet picked up. `dropped` is a running total that
// cancelling leaves alone.
struct SpeechQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<PendingSpeech> items;  // guarded by mu
    std::uint64_t dropped = 0;        // guarded by mu
};
}  // namespace

// Shared by the manager and its detached threads, which keep it alive through their own
// references. Where locks nest, the queue locks are taken before recent_mu; keep that order.
struct SpeechManager::State {
    explicit State(Options o) : options(std::move(o)) {
        if (!options.wall_ms) options.wall_ms = epoch_ms;
    }

    Options options;
    std::shared_ptr<EpochTicket::Counter> epoch = std::make_shared<EpochTicket::Counter>(0);
    // Indexed by the value of UtteranceKind, as is `playing`. is_outbound_tts_active reads
    // playing[0], so Outbound has to stay 0.
    SpeechQueue queues[2];
    // Wall-clock milliseconds, with 0 meaning that nothing has ended since the start or the last
    // cancel.
    std::atomic<std::uint64_t> last_playback_end{0};
    std::atomic<std::uint64_t> last_outbound_end{0};
    mutable std::mutex recent_mu;
    std::deque<std::pair<std::string, std::uint64_t>> recent;  // guarded by recent_mu
    SidecarSlot sidecar;
    std::mutex emitter_mu;
    std::shared_ptr<shell::EventEmitter> emitter;  // guarded by emitter_mu
    std::atomic<bool> workers_started{false};
    std::atomic<bool> enabled{false};
    std::atomic<bool> speaking{false};
    std::atomic<bool> playing[2] = {false, false};

    std::uint64_t current() const { return epoch->load(); }
    SpeechQueue& queue(UtteranceKind k) { return queues[static_cast<std::size_t>(k)]; }

    // Takes the queue lock itself, so the caller must not hold it.
    void count_dropped(UtteranceKind k) {
        std::lock_guard lock(queue(k).mu);
        ++queue(k).dropped;
    }

    // Reports a state together with the dropped total of both directions. It locks the two queues
    // in turn, so calling it with a queue lock held would deadlock. Without an installed emitter
    // the status is lost, not stored for later.
    void emit_status(const char* state, std::optional<std::string> message = std::nullopt) {
        SpokenStatus status{state, 0, std::move(message)};
        for (auto& q : queues) {
            std::lock_guard lock(q.mu);
            status.skipped += q.dropped;
        }
        // The lock is held through the emit, so statuses go out one at a time, and an emitter must
        // not call back into anything that emits a status or installs an emitter.
        std::lock_guard lock(emitter_mu);
        if (!emitter) return;
        if (auto sent = emitter->emit("spoken-translation-status", status.to_json()); !sent)
            log::error(TARGET, "Spoken status emit failed: {}", sent.error());
    }

    void cancel() {
        {
            // Enqueueing checks the epoch under its queue's lock, so a text is either queued
            // before this point and cleared below, or sees the raised epoch and is refused.
            // Raising the counter outside the locks would let an old text slip in after the
            // clearing.
            std::scoped_lock lock(queues[0].mu, queues[1].mu);
            epoch->fetch_add(1);
            for (auto& q : queues) q.items.clear();
            {
                std::lock_guard r(recent_mu);
                recent.clear();
            }
            last_playback_end = 0;
            last_outbound_end = 0;
            for (auto& q : queues) q.cv.notify_all();
            playing[0] = false;
            playing[1] = false;
            speaking = false;
        }
        // Sent only after the block has released both queue locks, because emit_status takes them
        // again.
        emit_status("idle");
    }

    void ensure_worker(const std::shared_ptr<State>& self);
    void synthesis_loop(std::size_t n, rt::Channel<ReadySpeech> handover);
    void playback_loop(std::size_t n, rt::Channel<ReadySpeech> handover);
};

// The exchange lets just the first caller start the threads, so calling this on each enqueue is
// cheap. `self` is captured by value to keep the state alive for the detached threads.
void SpeechManager::State::ensure_worker(const std::shared_ptr<State>& self) {
    if (workers_started.exchange(true)) return;
    for (std::size_t n = 0; n < 2; ++n) {
        // One slot lets the next utterance wait ready while the current one plays.
        auto channel = rt::Channel<ReadySpeech>::bounded(1);
        try {
            std::thread([self, n, channel] {
                name_thread(fmt::format("speech-synth-{}", n));
                self->synthesis_loop(n, channel);
            }).detach();
            std::thread([self, n, channel] {
                name_thread(fmt::format("speech-play-{}", n));
                self->playback_loop(n, channel);
            }).detach();
        } catch (const std::system_error& e) {
            log::error(TARGET, "Spoken translation: could not start the {} speech worker: {}",
                       debug_name(static_cast<UtteranceKind>(n)), e.what());
        }
    }
}

// Takes one text at a time, drops it if it is cancelled or late, then starts synthesis, hands the
// buffer to playback and goes on feeding it. The order matters: lateness is judged before the wait
// for the flag, and feeding begins only after the handover, so that sound can start while audio is
// still arriving.
void SpeechManager::State::synthesis_loop(std::size_t n, rt::Channel<ReadySpeech> handover) {
    const auto kind = static_cast<UtteranceKind>(n);
    SpeechQueue& q = queues[n];
    auto token = std::make_shared<std::atomic<bool>>(false);
    for (;;) {
        PendingSpeech p;
        std::size_t backlog = 0;
        {
            std::unique_lock lock(q.mu);
            q.cv.wait(lock, [&] { return !q.items.empty(); });
            p = std::move(q.items.front());
            q.items.pop_front();
            // Counted after the pop, so the backlog is what waits behind this utterance and
            // excludes its own text.
            for (const auto& item : q.items) backlog += char_count(item.text);
        }
        if (p.epoch != current() || !enabled) continue;

        const auto waited = Clock::now() - p.enqueued;
        const double waited_s = std::chrono::duration<double>(waited).count();
        const auto waited_ms = std::chrono::duration_cast<Millis>(waited).count();
        const bool catch_up = CATCH_UP_ENABLED.load();
        const auto limit = catch_up ? options.catch_up_skip : options.late_skip;
        if (waited_s > std::chrono::duration<double>(limit).count()) {
            mark(p.trace_id, "speech_catch_up_skipped");
            log::info(TARGET, "speech_catch_up direction={} trace={} skipped waited_ms={}", debug_name(kind),
                      trace_text(p.trace_id), waited_ms);
            // No status is sent here; the new total reaches the page with the next status that is
            // emitted.
            count_dropped(kind);
            continue;
        }
        float speed = 1.0f;
        if (catch_up) {
            // The speed stays at 1.0 up to a backlog of 60 characters and reaches about 1.2 at
            // 180. For 120 the steps are 120 / 15 = 8, minus 4 = 4, times 0.125 = 0.5, which gives
            // a speed of about 1.1.
            const double c = std::clamp((static_cast<double>(backlog) / 15.0 - 4.0) * 0.125, 0.0, 1.0);
            speed = 1.0f + 0.20000005f * static_cast<float>(c);
        }

        bool dropped = false;
        // Waits until playback has received the previous utterance, so at most one is prepared
        // ahead. If a cancel ends the wait, the flag is left set on purpose: it still belongs to
        // the earlier utterance, and playback clears it on receipt.
        while (token->exchange(true)) {
            std::this_thread::sleep_for(Millis(10));
            if (p.epoch != current()) {
                dropped = true;
                break;
            }
        }
        if (dropped) continue;

        const auto started = Clock::now();
        mark(p.trace_id, "synthesis_started");
        log::info(TARGET, "speech_timing direction={} generation={} trace={} queue_ms={} speed={}",
                  debug_name(kind), p.epoch, trace_text(p.trace_id), waited_ms, speed);

        const EpochTicket ticket(epoch, p.epoch);
        auto fail = [&](const std::string& error) {
            // A failed utterance never reaches playback, so the flag has to be cleared here or the
            // next one would wait for it. After a cancel the failure goes unreported, since the
            // page has already been sent "idle".
            token->store(false);
            if (p.epoch != current()) return;
            log::error(TARGET, "Spoken translation: synthesis failed: {}", error);
            emit_status("error", error == GLIMVORAN_NOT_FOUND ? std::string(SPEECH_SERVER_MISSING)
                                                              : short_error(error));
        };
        auto synthesis = start_synthesis(sidecar, SpeechRequest{p.text, p.lang, p.voice, speed, p.trace_id},
                                         ticket, options.sidecar);
        if (!synthesis) {
            (void)take_sidecar_loss(sidecar);  // the failure itself is what the page is told
            fail(synthesis.error());
            continue;
        }
        // The server had died and this request started a new one: the page hears of it once.
        if (auto lost = take_sidecar_loss(sidecar); lost && p.epoch == current()) {
            log::error(TARGET, "Spoken translation: {}", *lost);
            emit_status("error", *lost);
        }
        // `p` is copied, not moved, because its epoch and trace are still needed after the
        // handover.
        ReadySpeech ready{p, started, token, synthesis->buffer()};
        std::optional<std::string> handover_error;
        for (;;) {
            auto sent = handover.try_send(std::move(ready));
            if (sent) break;
            if (sent.status == rt::SendStatus::Closed) {
                handover_error = "speech playback worker stopped";
                break;
            }
            // A full channel gives the item back inside the result. It has to be recovered before
            // the next attempt, which would otherwise send a moved-from value.
            ready = std::move(*sent.value);
            std::this_thread::sleep_for(Millis(10));
            if (p.epoch != current()) {
                handover_error = std::string(SPEECH_CANCELLED);
                break;
            }
        }
        if (handover_error) {
            fail(*handover_error);
            continue;
        }
        auto fed = synthesis->feed();
        mark(p.trace_id, fed ? "synthesis_complete" : "synthesis_failed");
        synthesis->buffer()->finish(fed ? std::nullopt : std::optional<std::string>(fed.error()));
    }
}

// Plays what synthesis hands over, one utterance at a time. `e` is the epoch the player was last
// used under: while it stays current the player is kept open between utterances, and once it
// differs the player is closed.
void SpeechManager::State::playback_loop(std::size_t n, rt::Channel<ReadySpeech> handover) {
    const auto kind = static_cast<UtteranceKind>(n);
    std::shared_ptr<platform::AudioHost> host = options.host ? options.host : platform::default_audio_host();
    OutputPlayer player(host, options.player);
    std::uint64_t e = current();
    for (;;) {
        // The timeout lets the thread notice a cancel or a switch-off within about 100 ms even
        // when no further speech arrives. While speech is disabled the close below repeats at each
        // timeout, so it has to accept a player that is already closed.
        auto received = handover.recv_for(Millis(100));
        if (received.status == rt::RecvStatus::Closed) return;
        if (!received) {
            if (current() == e && enabled) continue;
            player.close();
            e = current();
            continue;
        }
        ReadySpeech ready = std::move(*received);
        const PendingSpeech& p = ready.speech;
        const std::uint64_t u = current();
        if (u != e) player.close();
        // Done before the cancelled and stale checks, so that a skipped utterance also lets the
        // next synthesis begin.
        ready.token->store(false);

        if (p.epoch != u) {
            ready.buffer->finish(std::string(SPEECH_CANCELLED));
            e = u;
            continue;
        }

        const auto since_enqueue = Clock::now() - p.enqueued;
        // Two ages count: the time since enqueueing and, where the trace has a known speech end,
        // the time since the original speaker stopped. Exceeding either one skips the utterance.
        bool stale = since_enqueue > options.stale_enqueue;
        if (p.trace_id) {
            if (auto end = audio::transcription::speech_end_for(*p.trace_id)) {
                const std::uint64_t now = audio::latency_now_us();
                const auto limit_us = static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::microseconds>(options.stale_speech_end).count());
                // The first test keeps the unsigned subtraction from wrapping when the recorded
                // end lies ahead of `now`.
                if (now > *end && now - *end > limit_us) stale = true;
            }
        }
        if (stale) {
            ready.buffer->finish(std::string("speech stale"));
            mark(p.trace_id, "speech_stale_skipped");
            log::info(TARGET, "speech_stale direction={} trace={} skipped_before_playback waited_ms={}",
                      debug_name(kind), trace_text(p.trace_id),
                      std::chrono::duration_cast<Millis>(since_enqueue).count());
            count_dropped(kind);
            e = u;
            continue;
        }

        auto on_start = [this, n, &p] {
            // Without this check, an utterance cancelled just before its first sound would set the
            // flags that cancel has cleared and put its text back into `recent`.
            if (p.epoch != current()) return;
            playing[n] = true;
            speaking = true;
            {
                std::lock_guard lock(recent_mu);
                // Recorded at the start of playback because the microphone can pick up the words
                // while they are still being spoken. The echo window is therefore counted from the
                // start, not the end.
                recent.emplace_back(normalize_for_echo(p.text), options.wall_ms());
                while (recent.size() > RECENT_SPOKEN_TEXTS) recent.pop_front();
            }
            emit_status("speaking");
        };
        auto played = player.play(p.device, ready.buffer, on_start, p.trace_id);
        playing[n] = false;
        // Recomputed from both directions, since the other one may still be playing.
        speaking = playing[0].load() || playing[1].load();

        // A cancel has reset the end times to zero, so a cancelled utterance must not write them
        // again. A failed playback does write them.
        if (current() == p.epoch) {
            const std::uint64_t now = options.wall_ms();
            last_playback_end = now;
            if (kind == UtteranceKind::Outbound) last_outbound_end = now;
            if (!played) {
                ready.buffer->finish(played.error());
                log::error(TARGET, "Spoken translation: playback failed: {}", played.error());
                emit_status("error", short_error(played.error()));
            } else {
                mark(p.trace_id, "playback_complete");
                std::optional<long long> onset_ms, synth_ms;
                // Without any non-silent sound there is no onset, and both delays are logged as
                // absent.
                if (played->first_nonsilent_at) {
                    onset_ms =
                        std::chrono::duration_cast<Millis>(*played->first_nonsilent_at - p.enqueued).count();
                    synth_ms = std::chrono::duration_cast<Millis>(*played->first_nonsilent_at -
                                                                  ready.synthesis_started)
                                   .count();
                }
                log::info(
                    TARGET,
                    "speech_timing direction={} generation={} trace={} callback_first_nonzero_ms={} "
                    "synth_to_onset_ms={} underrun_frames={} frames={} rms={} device={} stream_open_count={}",
                    debug_name(kind), p.epoch, trace_text(p.trace_id), text::debug(onset_ms),
                    text::debug(synth_ms), played->underrun_frames, played->frames_played, played->rms,
                    played->device, player.stream_open_count());
                if (!speaking) emit_status("idle");
            }
        } else {
            ready.buffer->finish(std::string(SPEECH_CANCELLED));
            if (!speaking) emit_status("idle");
        }
        // Stores the epoch seen before playing, not the present one. If a cancel came during
        // playback the two differ, and the next round closes the player.
        e = u;
    }
}

// ---- the manager ----

SpeechManager::SpeechManager() : SpeechManager(Options{}) {}
SpeechManager::SpeechManager(Options options) : state_(std::make_shared<State>(std::move(options))) {}
// Destroying a manager does not stop its workers, which hold their own reference to the state.
SpeechManager::~SpeechManager() = default;

// Returns true only if the text was admitted. Blank text, an old epoch and disabled speech are
// refused silently, while a full queue counts the text as dropped and tells the page. Texts
// already waiting are never displaced by a newer one.
bool SpeechManager::enqueue_translated_speech(const std::string& text, const std::string& lang,
                                              const std::string& voice, const std::string& output_device,
                                              UtteranceKind kind, std::uint64_t epoch,
                                              const std::optional<std::string>& trace_id) {
    const std::string trimmed(unicode::trim_unicode(text));
    if (trimmed.empty()) return false;
    State& s = *state_;
    SpeechQueue& q = s.queue(kind);
    {
        std::unique_lock lock(q.mu);
        if (epoch != s.current() || !s.enabled) return false;
        // The limit covers the new text plus those still waiting, not the one being synthesised or
        // played. A single text longer than SPEECH_QUEUE_CHARS is refused even when the queue is
        // empty.
        std::size_t chars = char_count(trimmed);
        for (const auto& item : q.items) chars += char_count(item.text);
        if (chars > SPEECH_QUEUE_CHARS || q.items.size() >= SPEECH_QUEUE_ITEMS) {
            // Incremented directly because count_dropped would lock the same mutex again. The
            // unlock that follows is needed for emit_status, which takes it too.
            ++q.dropped;
            lock.unlock();
            mark(trace_id, "speech_queue_rejected");
            log::warn(TARGET,
                      "Spoken translation overloaded: new {} segment withheld; admitted ordering preserved",
                      debug_name(kind));
            s.emit_status("error", std::string(SPEECH_BEHIND));
            return false;
        }
        q.items.push_back(
            PendingSpeech{trimmed, lang, voice, output_device, kind, trace_id, Clock::now(), epoch});
    }
    mark(trace_id, "speech_queue_admitted");
    s.ensure_worker(state_);
    q.cv.notify_one();
    return true;
}

bool SpeechManager::on_translated_segment_traced(std::shared_ptr<shell::EventEmitter> events,
                                                 const std::string& text, const std::string& lang,
                                                 const std::string& voice, const std::string& output_device,
                                                 UtteranceKind kind, std::uint64_t epoch,
                                                 const std::optional<std::string>& trace_id) {
    install_emitter(std::move(events));
    return enqueue_translated_speech(text, lang, voice, output_device, kind, epoch, trace_id);
}

void SpeechManager::apply_spoken_setting(bool on) {
    if (on) {
        state_->enabled = true;
        state_->ensure_worker(state_);
        return;
    }
    // Cleared before the cancel: in the other order, a text carrying the new epoch could be
    // admitted between the two steps. The sidecar is stopped last, once the queued work is gone.
    state_->enabled = false;
    state_->cancel();
    stop_sidecar(state_->sidecar);
}

void SpeechManager::cancel_pending_speech() { state_->cancel(); }

void SpeechManager::prewarm_voices(VoicePairs pairs) {
    auto s = state_;
    // Taken before the thread starts, so a cancel that comes before the thread runs already makes
    // it stale. A warm-up that fails after a cancel is not logged.
    const EpochTicket ticket = EpochTicket::current(s->epoch);
    try {
        std::thread([s, pairs = std::move(pairs), ticket] {
            auto warmed = warm_voices(s->sidecar, pairs, ticket, s->options.sidecar);
            if (!warmed && !ticket.is_stale())
                log::warn(TARGET, "Spoken translation: voice warmup failed: {}", warmed.error());
        }).detach();
    } catch (const std::system_error& e) {
        log::warn(TARGET, "Spoken translation: voice warmup failed: {}", e.what());
    }
}

void SpeechManager::report_warning(std::shared_ptr<shell::EventEmitter> events, const std::string& message) {
    install_emitter(std::move(events));
    state_->emit_status("error", message);
}

// The first non-null emitter is kept for good, and later ones are ignored.
void SpeechManager::install_emitter(std::shared_ptr<shell::EventEmitter> events) {
    if (!events) return;
    std::lock_guard lock(state_->emitter_mu);
    if (!state_->emitter) state_->emitter = std::move(events);
}

// True while outbound speech plays and for `window` after it ends. With an end at 10000 and a
// window of 500 ms, 10300 gives true and 10500 gives false. A zero or negative window leaves only
// the playing check.
bool SpeechManager::is_outbound_tts_active(std::chrono::milliseconds window) const {
    const State& s = *state_;
    if (s.playing[0]) return true;
    const std::uint64_t end = s.last_outbound_end;
    if (end == 0) return false;
    const std::uint64_t now = s.options.wall_ms();
    // If the wall clock has moved back behind the recorded end, the elapsed time counts as zero.
    const std::uint64_t elapsed = now > end ? now - end : 0;
    return elapsed < static_cast<std::uint64_t>(std::max<long long>(0, window.count()));
}

// Compares the captured text with recently spoken ones, both normalized. An identical text matches
// at any length; otherwise one has to contain the other as an unbroken run of words, with at least
// three on both sides. After "The meeting starts at noon", "meeting starts at" is an echo but "at
// noon" is not.
bool SpeechManager::is_echo_of_tts(std::string_view captured) const {
    const std::string n = normalize_for_echo(captured);
    if (n.empty()) return false;
    const auto words = split_words(n);
    const State& s = *state_;
    const std::uint64_t now = s.options.wall_ms();
    const auto window = static_cast<std::uint64_t>(s.options.echo_window.count());
    std::lock_guard lock(s.recent_mu);
    for (const auto& [spoken, at] : s.recent) {
        if (now != 0 && now > at && now - at > window) continue;
        if (spoken == n) return true;
        const auto spoken_words = split_words(spoken);
        if (spoken_words.size() >= 3 && words.size() >= 3) {
            if (spoken_words.size() >= words.size() ? contains_run(spoken_words, words)
                                                    : contains_run(words, spoken_words))
                return true;
        }
    }
    return false;
}

// Callers fetch this value first and pass it back when enqueueing, so that a cancel in between
// makes their text refused.
std::uint64_t SpeechManager::speech_epoch() const { return state_->current(); }
std::shared_ptr<const EpochTicket::Counter> SpeechManager::epoch_counter() const { return state_->epoch; }
SidecarSlot& SpeechManager::sidecar() { return state_->sidecar; }
bool SpeechManager::spoken_enabled() const { return state_->enabled; }

// ---- the process-wide manager ----

namespace {
std::mutex manager_mu;
std::optional<SpeechManager::Options> manager_options;  // guarded by manager_mu
bool manager_made = false;                              // guarded by manager_mu
}  // namespace

// Returns false and changes nothing once the manager exists. Before that, the latest call wins.
bool configure_speech_manager(SpeechManager::Options options) {
    std::lock_guard lock(manager_mu);
    if (manager_made) return false;
    manager_options = std::move(options);
    return true;
}

SpeechManager& speech_manager() {
    // Never destroyed: the worker threads live until the process ends.
    static SpeechManager* manager = [] {
        // Setting the flag under the same lock that configure_speech_manager takes means that
        // options are either used here or refused, never accepted and then ignored.
        std::lock_guard lock(manager_mu);
        manager_made = true;
        return new SpeechManager(manager_options.value_or(SpeechManager::Options{}));
    }();
    return *manager;
}

bool on_translated_segment_traced(shell::App& app, const std::string& text, const std::string& lang,
                                  const std::string& voice, const std::string& output_device,
                                  UtteranceKind kind, std::uint64_t epoch,
                                  const std::optional<std::string>& trace_id) {
    // A new emitter is built for each call, but install_emitter keeps only the first.
    return speech_manager().on_translated_segment_traced(std::make_shared<shell::AppEventEmitter>(app), text,
                                                         lang, voice, output_device, kind, epoch, trace_id);
}
bool enqueue_translated_speech(const std::string& text, const std::string& lang, const std::string& voice,
                               const std::string& output_device, UtteranceKind kind, std::uint64_t epoch,
                               const std::optional<std::string>& trace_id) {
    return speech_manager().enqueue_translated_speech(text, lang, voice, output_device, kind, epoch,
                                                      trace_id);
}
void apply_spoken_setting(bool on) { speech_manager().apply_spoken_setting(on); }
void cancel_pending_speech() { speech_manager().cancel_pending_speech(); }
void prewarm_voices(VoicePairs pairs) { speech_manager().prewarm_voices(std::move(pairs)); }
void report_warning(shell::App& app, const std::string& message) {
    speech_manager().report_warning(std::make_shared<shell::AppEventEmitter>(app), message);
}
void install_emitter(shell::App& app) {
    speech_manager().install_emitter(std::make_shared<shell::AppEventEmitter>(app));
}
bool is_outbound_tts_active(std::chrono::milliseconds window) {
    return speech_manager().is_outbound_tts_active(window);
}
bool is_echo_of_tts(std::string_view captured) { return speech_manager().is_echo_of_tts(captured); }
std::uint64_t speech_epoch() { return speech_manager().speech_epoch(); }

}  // namespace qv::translation
