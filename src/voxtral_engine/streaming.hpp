#pragma once
// The streaming path of live transcription for one recording: run_streaming reads the capture
// items of both sources, opens one recognition session per utterance of a source on the one
// server process, sends the audio as 16 kHz PCM in pieces of at most one second, and publishes the
// text the server has made stable as "transcript-update" events (with the shared SEQUENCE_COUNTER).
// Speakers not known yet at publication are corrected later with "transcript-source-update".
// Every failure ends the loop and is reported once as "transcription-error"; the recording goes on
// without a live transcript.
//
// One turn of the loop waits, biased in this order, for a server value, a held-back item that is
// ready, a new capture item, or the tick. The loop never sleeps longer than one tick without
// re-checking its deadlines, the selection's stopped flag and pending attributions.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/transcription/live_hooks.hpp"
#include "rt/cancellation_token.hpp"
#include "shell/event_emitter.hpp"
#include "util/expected.hpp"
#include "voxtral_engine/capture.hpp"

namespace qv::voxtral_engine {

inline constexpr const char* NOT_PREPARED_LOOP_MESSAGE = "Voxtral was not prepared.";
inline constexpr const char* OVERFLOW_MESSAGE =
    "Voxtral audio queue overflowed; streaming stopped to prevent growing delay.";
inline constexpr const char* LOST_EVENTS_MESSAGE = "Voxtral output queue lost events; streaming canceled.";
inline constexpr const char* RECOGNITION_FAILED_MESSAGE = "Voxtral recognition failed";
inline constexpr const char* REVISED_MESSAGE = "Voxtral revised already committed text; streaming canceled.";
inline constexpr const char* UTTERANCE_TIMEOUT_MESSAGE =
    "Voxtral utterance flush timed out; recognition stopped with an unfinished transcript.";
inline constexpr const char* FINAL_TIMEOUT_MESSAGE =
    "Voxtral final flush timed out; the recording may have an unfinished transcript.";

inline constexpr std::size_t MAX_PENDING_ATTRIBUTIONS = 512;
inline constexpr std::size_t AUDIO_PIECE_BYTES = 32'000;
inline constexpr double PRE_SPEECH_SECONDS = 0.5;

// The loop's time limits; tests shorten them.
struct StreamingLimits {
    std::chrono::milliseconds flush{30'000};        // from "finish" (and the finish marker) to "final"
    std::chrono::milliseconds attribution{30'000};  // how long a speaker correction may wait
    std::chrono::milliseconds tick{50};
};

struct StreamingOptions {
    StreamingLimits limits;
    // Live translation's hooks; none runs without them.
    std::shared_ptr<audio::transcription::LiveTranslationHooks> hooks;
    // Cancelling stops the loop where it waits: no end steps run, only the lease's cancels.
    qv::rt::CancellationToken cancel;
};

// The committed prefix of one session's recognised text.
struct StableText {
    std::string committed;
    // The newly committed piece (trimmed), none when nothing new is committed, or the failure text
    // when `text` does not extend what was committed.
    qv::expected<std::optional<std::string>, std::string> take(const std::string& text, bool final);
};

// Logs the text and emits it as an actionable "transcription-error" of phase "active".
void warning(qv::shell::EventEmitter& events, const std::string& text);

// Runs the loop of one recording until it ends, then its end steps.
void run_streaming(std::shared_ptr<qv::shell::EventEmitter> events, const std::string& recording_session_id,
                   std::shared_ptr<CaptureSelection> selection, StreamingOptions options = {});

}  // namespace qv::voxtral_engine
