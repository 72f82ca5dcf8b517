#pragma once
// TranscriptUpdate, the payload of "transcript-update", and TranscriptSourceUpdate, the payload of
// "transcript-source-update", with their JSON writers and readers; the process-wide numbering of
// updates and the once-per-recording "speech-detected" event.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "shell/event_emitter.hpp"
#include "util/expected.hpp"
#include "util/fields.hpp"
#include "util/json.hpp"

namespace qv::audio::transcription {

// Every update of the program run takes its sequence_id with one fetch-and-add (value before the
// add); never reset, so ids are unique and increasing across recordings.
inline std::atomic<std::uint64_t> SEQUENCE_COUNTER{0};
// True once "speech-detected" has been emitted for the current recording; the recording start
// stores false (reset_speech_detected).
inline std::atomic<bool> SPEECH_DETECTED_EMITTED{false};

// A confidence read with null as 0, written as null when not finite.
struct ConfidenceForm {
    static qv::Json write(float confidence);
    static qv::expected<float, std::string> read(const qv::Json& value);
};

struct TranscriptUpdate {
    std::string recording_session_id;
    std::string text;
    std::string timestamp;
    std::string source;
    std::uint64_t sequence_id = 0;
    double chunk_start_time = 0;
    bool is_partial = false;
    float confidence = 0;
    double audio_start_time = 0;
    double audio_end_time = 0;
    double duration = 0;

    QV_FIELDS(TranscriptUpdate, QV_FIELD(recording_session_id).default_when_missing(), QV_FIELD(text),
              QV_FIELD(timestamp), QV_FIELD(source), QV_FIELD(sequence_id), QV_FIELD(chunk_start_time),
              QV_FIELD(is_partial), QV_FIELD(confidence).as<ConfidenceForm>(), QV_FIELD(audio_start_time),
              QV_FIELD(audio_end_time), QV_FIELD(duration))

    bool operator==(const TranscriptUpdate&) const = default;
};

// A confidence that survives being written and read back: NaN becomes 0 and an infinity the nearest
// end of 0 to 1; finite values are kept. Producers of updates store this, never a non-finite value.
float finite_confidence(float confidence);

// Keys in field order; floats in shortest round-trip form for their width; non-finite as null.
qv::Json to_json(const TranscriptUpdate& update);
// An object (keys in any order, other keys skipped, a repeated key refused, only
// recording_session_id optional) or an array of the eleven values in field order. A null
// confidence (written for a non-finite one) reads as 0; every other null float is refused.
qv::expected<TranscriptUpdate, std::string> read_transcript_update(const qv::Json& value);
// As read_transcript_update, from text (duplicate keys refused).
qv::expected<TranscriptUpdate, std::string> parse_transcript_update(std::string_view text);

struct TranscriptSourceUpdate {
    std::string recording_session_id;
    std::uint64_t sequence_id = 0;
    std::string source;

    QV_FIELDS(TranscriptSourceUpdate, QV_FIELD(recording_session_id), QV_FIELD(sequence_id), QV_FIELD(source))

    bool operator==(const TranscriptSourceUpdate&) const = default;
};

qv::Json to_json(const TranscriptSourceUpdate& update);
// All three fields required; object or array, as above.
qv::expected<TranscriptSourceUpdate, std::string> read_transcript_source_update(const qv::Json& value);
qv::expected<TranscriptSourceUpdate, std::string> parse_transcript_source_update(std::string_view text);

// UTC time of day "HH:MM:SS" of a system-clock instant; an instant before the UNIX epoch gives
// "00:00:00".
std::string utc_time_of_day(std::chrono::system_clock::time_point now);

// {"message":"Speech activity detected"}
qv::Json speech_detected_payload();

// The chunk path's step, for every non-empty text: emits "speech-detected" unless it was already
// emitted in this recording. The flag stays set after a failed emission.
void emit_chunk_speech_detected(qv::shell::EventEmitter& events);
// The streaming path's step: exchanges the flag; a failed emission is ignored.
void emit_streaming_speech_detected(qv::shell::EventEmitter& events);
// The recording start's step, once the start is committed.
void reset_speech_detected();

}  // namespace qv::audio::transcription
