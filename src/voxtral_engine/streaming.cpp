/*
 * Turns captured audio into published transcript text while a recording runs. The loop handles at
 * most one server value or capture item per turn, so its deadline checks run between them. Speech
 * opens a session for its channel, audio goes out in base64 pieces, and the server's growing text
 * passes through StableText, which releases whole sentences until a final releases the rest. A
 * session that was sent finish stays registered until its final arrives, and later items of that
 * channel wait meanwhile. A failure ends the loop, stops the selection and is reported through
 * warning.
 */
#include "voxtral_engine/streaming.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <deque>
#include <map>
#include <vector>

#include "audio/diarization/speaker_timeline.hpp"
#include "audio/recording/meeting_folder.hpp"
#include "audio/transcription/latency.hpp"
#include "audio/transcription/transcript_update.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"
#include "voxtral_engine/engine.hpp"

namespace qv::voxtral_engine {

namespace {

using Clock = std::chrono::steady_clock;
using Failure = std::optional<std::string>;  // set: the loop ends with this text

constexpr std::string_view TARGET = "app_lib::voxtral_engine::streaming";

// Words whose "." ends no sentence (compared lowercased).
constexpr std::array<std::string_view, 13> ABBREVIATIONS = {
    "m.", "dr.", "mr.", "ms.", "sr.", "jr.", "st.", "mrs.", "mme.", "e.g.", "i.e.", "mlle.", "prof."};

using unicode::code_points;
using unicode::CodePoint;

bool white(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// The "." at code point `at` closes an abbreviation or an initial such as «J.».
bool abbreviation_before(const std::vector<CodePoint>& cps, std::size_t at, std::string_view rest) {
    // Walks back to the preceding white space, so the word tested runs from there through the "."
    // itself, which is why the table entries keep their dots.
    std::size_t first = at;
    while (first > 0 && !white(cps[first - 1].c)) --first;
    const std::string_view word = rest.substr(cps[first].begin, cps[at].end - cps[first].begin);
    const std::string lowered = qv::unicode::to_lower_unicode(word);
    if (std::find(ABBREVIATIONS.begin(), ABBREVIATIONS.end(), lowered) != ABBREVIATIONS.end()) return true;
    // Two code points, a letter and the dot, count as an initial: "J." ends no sentence, while
    // "3." followed by a space does.
    return at - first + 1 == 2 && cps[first].c >= 0 && u_isUAlphabetic(cps[first].c);
}

// The byte position just after the last sentence end of `rest`, or 0.
std::size_t last_sentence_end(std::string_view rest) {
    // In "Hi Dr. Lee. How" the dot of "Dr." is skipped and the one after "Lee" gives 11, the byte
    // offset just past it.
    const auto cps = code_points(rest);
    std::size_t cut = 0;
    // Stops one short of the end because a mark needs white space after it. A trailing "3." may
    // still grow into "3.5", so it stays uncommitted until more text or a final comes.
    for (std::size_t i = 0; i + 1 < cps.size(); ++i) {
        const UChar32 c = cps[i].c;
        // The hexadecimal values are the ideographic full stop and the fullwidth question and
        // exclamation marks. They too need white space after them to count.
        const bool mark = c == '.' || c == '!' || c == '?' || c == 0x3002 || c == 0xFF1F || c == 0xFF01;
        if (!mark || !white(cps[i + 1].c)) continue;
        if (c == '.' && abbreviation_before(cps, i, rest)) continue;
        cut = cps[i].end;
    }
    return cut;
}

std::string local_time_of_day() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    return buf;
}

const char* channel_name(const audio::AudioChunk& chunk) {
    return chunk.device_type == audio::DeviceType::System ? "system" : "mic";
}

// A missing key and a value of another type both read as an empty string, so malformed server
// values throw nothing here.
std::string string_field(const Json& value, const char* key) {
    auto it = value.find(key);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One open recognition session.
struct Channel {
    std::string session_id;
    std::string channel;
    std::string default_source;
    // Holds the text already released for this session, against which each later text is compared.
    StableText stable;
    Resampler resampler;
    // Counts audio pieces sent, not capture chunks.
    std::uint64_t audio_sequence = 0;
    // Recording time, in seconds, of the session's first sample. The server's sample counts are
    // added to it.
    double base_time = 0;
    // End of the last published piece and start of the next, so published pieces join without gap
    // or overlap.
    double published_end = 0;
    // Timestamp of the last chunk handed to send_chunk, and the upper bound for the end derived
    // from a server sample count.
    double captured_end = 0;
    std::optional<std::uint64_t> captured_at_us;
    // Turns false at the first chunk that lacks the exclusion and stays false for the rest of the
    // session.
    bool own_audio_excluded = true;
    std::shared_ptr<audio::diarization::SpeakerTimeline> timeline;
    // Empty until finish is sent. From then on run_turn measures the wait for the final from it.
    std::optional<Clock::time_point> flush_started;
};

// A published piece whose speaker label may still change, kept with its time range and sequence
// number so that a later source update can refer to it.
struct PendingAttribution {
    std::uint64_t sequence_id = 0;
    double start = 0;
    double end = 0;
    std::shared_ptr<audio::diarization::SpeakerTimeline> timeline;
    Clock::time_point created;
};

// Owns the state of one streaming run. Its methods return a Failure or an unexpected Turn upwards,
// and run alone decides how the loop ends.
class Loop {
public:
    // Members initialise in declaration order, so server must be moved into lease_ last, after
    // server_ has copied it and values_ has subscribed through it. Subscribing here, before any
    // start is sent, keeps early replies from being missed.
    Loop(std::shared_ptr<qv::shell::EventEmitter> events, std::string recording_session_id,
         std::shared_ptr<CaptureSelection> selection, StreamingOptions options, CaptureReceiver receiver,
         std::shared_ptr<Helper> server)
        : events_(std::move(events)),
          rid_(std::move(recording_session_id)),
          selection_(std::move(selection)),
          options_(std::move(options)),
          input_(std::move(receiver)),
          server_(server),
          values_(server->subscribe()),
          lease_(std::move(server)) {
        // Server values and cancellation notify the same wake object that run_turn waits on, so
        // one wait covers these sources.
        values_.on_send([wake = input_.wake] { wake->notify(); });
        cancel_wake_ = options_.cancel.on_cancel([wake = input_.wake] { wake->notify(); });
    }

    void run() {
        Failure failure;
        for (;;) {
            if (options_.cancel.is_cancelled()) return;  // no end steps: the lease cancels on its own
            auto turn = run_turn();
            // Checked again because a cancellation during the turn must win over any failure it
            // returned, which would otherwise be shown as a warning.
            if (options_.cancel.is_cancelled()) return;
            if (!turn) {
                failure = turn.error();
                break;
            }
            if (*turn) break;  // success
        }
        end_steps(failure);
    }

private:
    using Turn = qv::expected<bool, std::string>;  // true: the loop ended with success

    Turn run_turn() {
        if (auto f = publish_attributions(); f) return qv::unexpected(*f);
        // A final can arrive for a session that was still taking audio. Dropping its channel entry
        // here lets later sessions_.at calls rely on every active id being present.
        for (auto it = active_.begin(); it != active_.end();)
            it = sessions_.count(it->second) ? std::next(it) : active_.erase(it);
        if (selection_->stopped()) return qv::unexpected(std::string(OVERFLOW_MESSAGE));
        const auto now = Clock::now();
        // Both deadlines hold the same instant once finish has been sent, so this test must come
        // first to report the final timeout. The next one then covers a finish item that is still
        // held back.
        if (drain_deadline_ && now >= *drain_deadline_)
            return qv::unexpected(std::string(FINAL_TIMEOUT_MESSAGE));
        if (finish_deadline_ && now >= *finish_deadline_)
            return qv::unexpected(std::string(UTTERANCE_TIMEOUT_MESSAGE));
        for (const auto& [id, s] : sessions_)
            if (s.flush_started && now - *s.flush_started > options_.limits.flush)
                return qv::unexpected(std::string(UTTERANCE_TIMEOUT_MESSAGE));
        // After the finish commands went out, success means that each session has received its
        // final.
        if (drain_deadline_ && sessions_.empty()) return true;
        // Computed once per turn: the index stays valid because every path that changes sessions
        // or the queue leaves the turn.
        const std::optional<std::size_t> ready = ready_deferred();

        // The biased wait: server values, then the ready held-back item, then capture, then the tick.
        const auto tick_end = now + options_.limits.tick;
        for (;;) {
            // Read before the sources are polled, so that the wait below can tell a notification
            // that came in between from an old one.
            const std::uint64_t seen = input_.wake->generation();
            if (options_.cancel.is_cancelled()) return false;
            auto got = values_.recv_for(std::chrono::nanoseconds(0));
            if (got.status == BroadcastStatus::Value) {
                if (auto f = publish_event(*got.value); f) return qv::unexpected(*f);
                // Finished sessions leave the lease, so dropping it does not cancel them.
                for (auto it = lease_.open_sessions.begin(); it != lease_.open_sessions.end();)
                    it = sessions_.count(*it) ? std::next(it) : lease_.open_sessions.erase(it);
                return false;
            }
            // A lost value could have been a final or new text, so the run ends instead of
            // continuing with a hole.
            if (got.status == BroadcastStatus::Lagged || got.status == BroadcastStatus::Closed)
                return qv::unexpected(std::string(LOST_EVENTS_MESSAGE));
            // Held-back items go before new capture, since they were captured earlier.
            if (ready) {
                StreamInput item = std::move(deferred_[*ready]);
                deferred_.erase(deferred_.begin() + static_cast<std::ptrdiff_t>(*ready));
                if (auto f = handle_item(std::move(item)); f) return qv::unexpected(*f);
                return false;
            }
            // Once the finish item has been seen, nothing more is read from capture. Only
            // held-back items and server values remain.
            if (!finish_deadline_ && !drain_deadline_) {
                auto item = input_.channel.try_recv();
                if (item.status == qv::rt::RecvStatus::Value) {
                    if (auto f = handle_item(std::move(*item.value)); f) return qv::unexpected(*f);
                    return false;
                }
                if (item.status == qv::rt::RecvStatus::Closed) return true;
            }
            // Ending the turn on the tick lets timeouts and late speaker labels be checked even
            // when nothing arrives.
            if (Clock::now() >= tick_end) return false;
            input_.wake->wait(seen, tick_end);
        }
    }

    // B.8: the first held-back item that may be handled now.
    std::optional<std::size_t> ready_deferred() const {
        for (std::size_t i = 0; i < deferred_.size(); ++i) {
            const StreamInput& item = deferred_[i];
            if (item.is_finish()) {
                // The finish item waits until it is alone in the queue, so held-back audio is sent
                // before the sessions are closed.
                if (deferred_.size() == 1) return i;
                continue;
            }
            if (!held_back(channel_name(item.chunk))) return i;
        }
        return std::nullopt;
    }

    // A session of the channel that is finishing holds the channel's later items back.
    bool held_back(const std::string& channel) const {
        // A session of this channel that is not its active one has been sent finish and awaits its
        // final. Holding later items until then keeps one session per channel at a time.
        auto active = active_.find(channel);
        for (const auto& [id, s] : sessions_)
            if (s.channel == channel && (active == active_.end() || active->second != id)) return true;
        return false;
    }

    Failure send(Json message) {
        // command may block this loop for up to its room wait. Its error text becomes the loop's
        // failure.
        if (auto sent = server_->command(std::move(message)); !sent) return sent.error();
        return std::nullopt;
    }

    Failure send_finish(Channel& s) {
        s.flush_started = Clock::now();
        return send(Json{{"channel", s.channel}, {"session_id", s.session_id}, {"type", "finish"}});
    }

    // C.
    Failure handle_item(StreamInput item) {
        const bool finish = item.is_finish();
        if (finish && !finish_deadline_) {
            // The clock starts when finish is first seen, even if the item is then held back. Its
            // second pass does not extend the deadline.
            finish_deadline_ = Clock::now() + options_.limits.flush;
        } else if (!item.chunk.samples.empty() && options_.hooks) {
            options_.hooks->flush_idle_fragments(*events_, rid_, item.chunk.timestamp);
        }
        const std::string channel = channel_name(item.chunk);
        if ((finish && !deferred_.empty()) || (!finish && held_back(channel))) {
            deferred_.push_back(std::move(item));
            return std::nullopt;
        }
        // Reached only by items that are not held back above, so queued samples keep counting as
        // pending.
        selection_->pending_samples().fetch_sub(item.samples_16k);

        // Each active session is told to finish, and the drain deadline takes over the one already
        // running. The sessions stay in sessions_ until their finals come.
        if (finish) {
            for (const auto& [name, id] : active_)
                if (auto f = send_finish(sessions_.at(id)); f) return f;
            active_.clear();
            drain_deadline_ = finish_deadline_;
            return std::nullopt;
        }
        // Closes the channel's session and discards buffered pre-speech, so the next utterance
        // does not start with audio from before this end. Any samples in this item are not sent.
        if (item.utterance_end) {
            pre_speech_.erase(channel);
            auto active = active_.find(channel);
            if (active == active_.end()) return std::nullopt;
            Channel& s = sessions_.at(active->second);
            // Erases only the channel's entry. The reference s points into sessions_ and stays
            // valid for the finish.
            active_.erase(active);
            return send_finish(s);
        }
        if (auto active = active_.find(channel); active != active_.end()) {
            Channel& s = sessions_.at(active->second);
            if (capture_gap(s.captured_at_us, item.chunk, s.captured_end)) {
                active_.erase(active);
                // Undoes the subtraction above because the item will be handled again. With 1600
                // samples the counter goes down, up and down once more, a net 1600.
                selection_->pending_samples().fetch_add(item.samples_16k);
                deferred_.push_back(std::move(item));
                return send_finish(s);
            }
            if (item.chunk.samples.empty()) return std::nullopt;
            return send_chunk(s, item.chunk);
        }
        if (item.chunk.samples.empty()) return std::nullopt;
        auto& buffer = pre_speech_[channel];
        if (!item.in_speech) {
            // A gap in capture empties the buffer, so the buffered run before speech stays
            // continuous.
            if (!buffer.empty() &&
                capture_gap(buffer.back().captured_at_us, item.chunk, buffer.back().timestamp))
                buffer.clear();
            buffer.push_back(std::move(item.chunk));
            double total = 0;
            for (const auto& c : buffer) total += chunk_duration(c);
            // Drops the oldest chunks until the total fits. A single chunk longer than the limit
            // is dropped too, leaving the buffer empty.
            while (!buffer.empty() && total > PRE_SPEECH_SECONDS) {
                total -= chunk_duration(buffer.front());
                buffer.pop_front();
            }
            return std::nullopt;
        }
        // buffer refers into pre_speech_, so its content must be moved out before the entry is
        // erased. The session then begins with the audio just before speech was detected.
        std::deque<audio::AudioChunk> chunks = std::move(buffer);
        pre_speech_.erase(channel);
        chunks.push_back(std::move(item.chunk));
        return open_session(channel, chunks);
    }

    // C.9.
    Failure open_session(const std::string& channel, const std::deque<audio::AudioChunk>& chunks) {
        const std::string id = fmt::format("{}:{}:{}", rid_, channel, audio::recording::new_uuid_v4());
        // Registered before start is sent, so the lease also covers a session whose start or first
        // audio fails.
        lease_.open_sessions.insert(id);
        if (auto f = send(Json{{"channel", channel},
                               {"delay_ms", selection_->delay_ms()},
                               {"sample_rate", 16000},
                               {"session_id", id},
                               {"type", "start"}});
            f)
            return f;
        Channel s;
        s.session_id = id;
        s.channel = channel;
        // The label used when the timeline names no speaker, or when there is no timeline.
        s.default_source =
            channel == "system" ? "system" : (selection_->listen_mode() ? "mic:unknown" : "mic");
        const auto& first = chunks.front();
        // A chunk's timestamp marks its end, so the duration is subtracted: 12.5 s with 0.5 s of
        // audio gives a base of 12.0. The result is clamped at 0.
        s.base_time = std::max(0.0, first.timestamp - chunk_duration(first));
        s.published_end = s.base_time;
        s.captured_end = s.base_time;
        s.timeline = first.speaker_timeline;
        // References to std::map elements survive later insertions, so stored stays usable while
        // the chunks are sent.
        auto& stored = sessions_.emplace(id, std::move(s)).first->second;
        active_[channel] = id;
        for (const auto& chunk : chunks)
            if (auto f = send_chunk(stored, chunk); f) return f;
        return std::nullopt;
    }

    // D.
    Failure send_chunk(Channel& s, const audio::AudioChunk& chunk) {
        s.captured_end = chunk.timestamp;
        s.captured_at_us = chunk.captured_at_us;
        s.own_audio_excluded = s.own_audio_excluded && chunk.own_audio_excluded;
        const std::vector<std::uint8_t> bytes = s.resampler.pcm(chunk.samples, chunk.sample_rate);
        // Splits the converted audio into pieces of bounded size, each with its own sequence
        // number. Two and a half pieces' worth advances the sequence by 3, and an empty result
        // sends nothing.
        for (std::size_t at = 0; at < bytes.size(); at += AUDIO_PIECE_BYTES) {
            const std::size_t n = std::min(AUDIO_PIECE_BYTES, bytes.size() - at);
            if (auto f = send(Json{{"channel", s.channel},
                                   {"pcm_s16le_base64", base64(bytes.data() + at, n)},
                                   {"sequence", s.audio_sequence},
                                   {"session_id", s.session_id},
                                   {"type", "audio"}});
                f)
                return f;
            ++s.audio_sequence;
        }
        return std::nullopt;
    }

    // E.
    Failure publish_event(const Json& value) {
        if (!value.is_object()) return std::nullopt;
        const std::string type = string_field(value, "type");
        const std::string id = string_field(value, "session_id");
        auto found = sessions_.find(id);
        if (type == "error") {
            // An error naming a session unknown here is ignored. One without a session id concerns
            // the whole server and ends the loop.
            if (!id.empty() && found == sessions_.end()) return std::nullopt;
            auto message = value.find("message");
            return message != value.end() && message->is_string() ? message->get<std::string>()
                                                                  : std::string(RECOGNITION_FAILED_MESSAGE);
        }
        if (found == sessions_.end() || (type != "text" && type != "final")) return std::nullopt;
        Channel& s = found->second;
        auto segment_final = value.find("segment_final");
        // segment_final releases all the text so far but leaves the session open. Only the type
        // "final" closes it.
        const bool final = type == "final" || (segment_final != value.end() && segment_final->is_boolean() &&
                                               segment_final->get<bool>());
        // The server sends the session's whole text each time, and take returns just the new part.
        // A missing text reads as empty and fails as a revision once something has been committed.
        auto taken = s.stable.take(string_field(value, "text"), final);
        if (!taken) return taken.error();
        if (!*taken) {
            // A final that adds no text must still remove the session, or its channel would stay
            // held back until the flush timeout.
            if (type == "final") sessions_.erase(found);
            return std::nullopt;
        }
        const std::string piece = std::move(**taken);

        audio::transcription::emit_streaming_speech_detected(*events_);
        const std::uint64_t n = audio::transcription::SEQUENCE_COUNTER.fetch_add(1);
        const double start = s.published_end;
        // Without a usable sample count, the piece is taken to reach the end of the audio sent so
        // far.
        double end = std::max(s.captured_end, s.published_end);
        auto consumed = value.find("consumed_samples");
        // The count is in 16 kHz samples: base 12.0 with 48000 consumed gives 15.0, cut to 14.8 if
        // capture ends there, and never below the published end. Negative counts are refused
        // because the unsigned read would wrap.
        if (consumed != value.end() &&
            (consumed->is_number_unsigned() ||
             (consumed->is_number_integer() && consumed->get<std::int64_t>() >= 0))) {
            end = s.base_time + static_cast<double>(consumed->get<std::uint64_t>()) / 16000.0;
            if (end > s.captured_end) end = s.captured_end;
            if (end < s.published_end) end = s.published_end;
        }
        // The timeline has not settled up to this end, so the label chosen below may be corrected
        // later. At the limit the oldest entry is dropped and its piece keeps its first label.
        if (s.timeline && !s.timeline->is_finalized(end) && !s.timeline->closed()) {
            if (pending_.size() >= MAX_PENDING_ATTRIBUTIONS) pending_.pop_front();
            pending_.push_back({n, start, end, s.timeline, Clock::now()});
        }
        std::optional<std::string> resolved;
        if (s.timeline) resolved = s.timeline->resolve(start, end);
        const std::string label = resolved ? *resolved : s.default_source;
        const std::string trace = fmt::format("{}:{}", rid_, n);
        if (s.captured_at_us) {
            // Steps back from the capture time of the last chunk by the audio after this piece.
            // With 10,000,000 µs, captured end 14.8 and end 14.3, the mark is 9,500,000.
            const double at =
                static_cast<double>(*s.captured_at_us) - std::max(s.captured_end - end, 0.0) * 1e6;
            // Clamped before the cast, since converting a negative double to an unsigned type is
            // undefined.
            audio::transcription::mark_at(trace, "captured_end",
                                          static_cast<std::uint64_t>(std::max(0.0, std::round(at))));
        }
        audio::transcription::mark(trace, "transcription_finished");
        if (options_.hooks)
            options_.hooks->on_final_fragment(*events_, rid_, n, piece, label, end, s.own_audio_excluded,
                                              trace);

        audio::transcription::TranscriptUpdate update;
        update.recording_session_id = rid_;
        update.text = piece;
        update.timestamp = local_time_of_day();
        update.source = label;
        update.sequence_id = n;
        update.chunk_start_time = start;
        update.is_partial = false;
        update.confidence = 0.0f;
        update.audio_start_time = start;
        update.audio_end_time = end;
        update.duration = end - start;
        s.published_end = end;
        if (auto emitted = events_->emit("transcript-update", audio::transcription::to_json(update));
            !emitted)
            return emitted.error();
        // Comes last because s and found refer to the erased session.
        if (type == "final") sessions_.erase(found);
        return std::nullopt;
    }

    // G.
    Failure publish_attributions() {
        if (pending_.empty()) return std::nullopt;
        const auto now = Clock::now();
        // Updates are collected first and emitted afterwards, so an entry is already off the list
        // if its emit fails.
        std::vector<audio::transcription::TranscriptSourceUpdate> taken;
        for (auto it = pending_.begin(); it != pending_.end();) {
            const auto& a = *it;
            // A closed timeline is resolved as it stands, since waiting for it to settle would
            // gain nothing.
            if (a.timeline->is_finalized(a.end) || a.timeline->closed()) {
                auto label = a.timeline->resolve(a.start, a.end);
                taken.push_back({rid_, a.sequence_id, label ? *label : a.timeline->source() + ":unknown"});
                it = pending_.erase(it);
            } else if (now - a.created >= options_.limits.attribution) {
                // Too old: no update is sent, and the piece keeps the label it was published with.
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto& update : taken)
            if (auto emitted =
                    events_->emit("transcript-source-update", audio::transcription::to_json(update));
                !emitted)
                return emitted.error();
        return std::nullopt;
    }

    // I.
    void end_steps(const Failure& failure) {
        (void)publish_attributions();
        // After a completed drain no session is left and nothing is sent. Otherwise the remaining
        // ones are cancelled, and send errors are ignored because the loop is ending anyway.
        for (const auto& [id, s] : sessions_) (void)send(Json{{"session_id", id}, {"type", "cancel"}});
        if (failure) {
            selection_->set_stopped();
            warning(*events_, *failure);
        }
    }

    std::shared_ptr<qv::shell::EventEmitter> events_;
    const std::string rid_;
    std::shared_ptr<CaptureSelection> selection_;
    StreamingOptions options_;
    CaptureReceiver input_;
    std::shared_ptr<Helper> server_;
    BroadcastReceiver<Json> values_;
    // Declared after values_ because its initialiser moves the server pointer that values_
    // subscribes through.
    SessionLease lease_;
    qv::rt::CancelRegistration cancel_wake_;

    // Sessions by id, including those that were sent finish and still await their final.
    std::map<std::string, Channel> sessions_;
    // Channel name to the id of the session now taking its audio. A channel missing here may still
    // have a finishing session in sessions_.
    std::map<std::string, std::string> active_;
    std::map<std::string, std::deque<audio::AudioChunk>> pre_speech_;
    // Items waiting for an earlier session of their channel to finish, or a finish item waiting
    // for those.
    std::deque<StreamInput> deferred_;
    std::deque<PendingAttribution> pending_;
    std::optional<Clock::time_point> finish_deadline_;
    // Set when the finish commands are sent, whereas finish_deadline_ is set when the finish item
    // is first seen.
    std::optional<Clock::time_point> drain_deadline_;
};

}  // namespace

// With "Hello." committed, the text "Hello. How are you? I" releases "How are you?" and keeps " I"
// back. A final would release the rest as well.
qv::expected<std::optional<std::string>, std::string> StableText::take(const std::string& text, bool final) {
    // Text already released cannot be taken back, so the new text must begin with exactly the
    // committed bytes.
    if (text.size() < committed.size() || text.compare(0, committed.size(), committed) != 0)
        return qv::unexpected(std::string(REVISED_MESSAGE));
    const std::string_view rest = std::string_view(text).substr(committed.size());
    const std::size_t cut = final ? rest.size() : last_sentence_end(rest);
    const std::string_view part = rest.substr(0, cut);
    // Commits the untrimmed part, because the next comparison is byte for byte. White space alone
    // is committed but yields no piece.
    committed.append(part);
    const std::string_view piece = qv::unicode::trim_unicode(part);
    if (piece.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::string(piece));
}

// Logs the text and shows it to the user. A failed emit is ignored, as there is no further way to
// report it.
void warning(qv::shell::EventEmitter& events, const std::string& text) {
    qv::log::warn(TARGET, "Voxtral: {}", text);
    Json payload = Json::object();
    payload["actionable"] = true;
    payload["error"] = text;
    payload["phase"] = "active";
    payload["userMessage"] = text;
    (void)events.emit("transcription-error", payload);
}

void run_streaming(std::shared_ptr<qv::shell::EventEmitter> events, const std::string& recording_session_id,
                   std::shared_ptr<CaptureSelection> selection, StreamingOptions options) {
    auto receiver = selection->take_receiver();
    // Without a receiver there is nothing to transcribe, so this returns without a warning and
    // leaves the selection untouched.
    if (!receiver) return;
    std::shared_ptr<Helper> server = current_helper();
    // The server is not started from here. Stopping the selection before the warning marks capture
    // as having no consumer.
    if (!server) {
        selection->set_stopped();
        warning(*events, NOT_PREPARED_LOOP_MESSAGE);
        return;
    }
    Loop loop(std::move(events), recording_session_id, std::move(selection), std::move(options),
              std::move(*receiver), std::move(server));
    loop.run();
}

}  // namespace qv::voxtral_engine
